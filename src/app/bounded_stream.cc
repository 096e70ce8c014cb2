#include "app/bounded_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tolvex {
namespace {

// Bytes asked of the socket at a time.
constexpr size_t kChunk = 16 * 1024;

// Socket calls that return at once when the socket has nothing to give or no room: a deadline
// is only kept when no call blocks past it. Windows has no such flag; there the socket's own
// send time-out bounds a send that finds too little room.
#ifdef MSG_DONTWAIT
constexpr int kNoWait = MSG_DONTWAIT;
#else
constexpr int kNoWait = 0;
#endif

// A send to a peer that has gone is an error, not a signal.
#ifdef MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif

bool wouldBlock() {
#ifdef _WIN32
  return WSAGetLastError() == WSAEWOULDBLOCK;
#else
  return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

// The time from now until `t` as the seconds and microseconds the library's waits take; zero
// when `t` has passed.
std::pair<time_t, time_t> timeUntil(BoundedStream::Clock::time_point t) {
  auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(t - BoundedStream::Clock::now());
  if (left.count() <= 0) return {0, 0};
  return {static_cast<time_t>(left.count() / 1'000'000),
          static_cast<time_t>(left.count() % 1'000'000)};
}

}  // namespace

BoundedStream::BoundedStream(socket_t sock) : sock_(sock) {}

void BoundedStream::limit(Clock::time_point deadline, size_t budget) {
  deadline_ = deadline;
  budget_ = budget;
  exhausted_ = false;
}

bool BoundedStream::waitReadable(Clock::time_point until) const {
  if (buffered()) return true;
  auto [sec, usec] = timeUntil(until);
  return httplib::detail::select_read(sock_, sec, usec) > 0;
}

bool BoundedStream::waitReady(bool forWrite) const {
  if (Clock::now() >= deadline_) {
    exhausted_ = true;
    return false;
  }
  auto [sec, usec] = timeUntil(deadline_);
  auto n = forWrite ? httplib::detail::select_write(sock_, sec, usec)
                    : httplib::detail::select_read(sock_, sec, usec);
  if (n == 0) exhausted_ = true;
  return n > 0;
}

ssize_t BoundedStream::fill() {
  if (off_ > 0) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  while (waitReady(false)) {
    size_t have = buf_.size();
    buf_.resize(have + kChunk);
    auto n = httplib::detail::read_socket(sock_, buf_.data() + have, kChunk,
                                          CPPHTTPLIB_RECV_FLAGS | kNoWait);
    buf_.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n >= 0) return n;
    if (!wouldBlock()) return -1;
  }
  return -1;
}

std::string_view BoundedStream::peek(char stop, size_t max) {
  auto unread = [&] { return std::string_view(buf_).substr(off_); };
  while (unread().size() < max && unread().find(stop) == std::string_view::npos) {
    if (fill() <= 0) break;
  }
  return unread();
}

void BoundedStream::replaceUnread(size_t n, std::string_view text) { buf_.replace(off_, n, text); }

bool BoundedStream::is_readable() const { return buffered() || waitReady(false); }

bool BoundedStream::is_writable() const { return waitReady(true); }

ssize_t BoundedStream::read(char* ptr, size_t size) {
  if (budget_ == 0) {
    exhausted_ = true;
    return -1;
  }
  if (!buffered()) {
    auto got = fill();
    if (got <= 0) return got;
  }
  size_t n = std::min({size, budget_, buf_.size() - off_});
  std::memcpy(ptr, buf_.data() + off_, n);
  off_ += n;
  budget_ -= n;
  return static_cast<ssize_t>(n);
}

ssize_t BoundedStream::write(const char* ptr, size_t size) {
  while (waitReady(true)) {
    auto n =
        httplib::detail::send_socket(sock_, ptr, size, CPPHTTPLIB_SEND_FLAGS | kNoWait | kNoSignal);
    if (n >= 0) return n;
    if (!wouldBlock()) return -1;
  }
  return -1;
}

void BoundedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  httplib::detail::get_remote_ip_and_port(sock_, ip, port);
}

void BoundedStream::get_local_ip_and_port(std::string& ip, int& port) const {
  httplib::detail::get_local_ip_and_port(sock_, ip, port);
}

}  // namespace tolvex
