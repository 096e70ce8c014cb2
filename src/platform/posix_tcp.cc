#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/tcp.h"
#include "platform/tcp_internal.h"

namespace tolvex::platform {

namespace {

using std::chrono::milliseconds;

// Parses "a.b.c.d:port" into a socket address.
bool parseAddress(std::string_view address, sockaddr_in& out) {
  auto hp = splitAddress(address);
  if (!hp) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(hp->port);
  return inet_pton(AF_INET, hp->host.c_str(), &out.sin_addr) == 1;
}

// Milliseconds left until `deadline` for poll(), rounded up; -1 for none.
int pollTimeout(std::optional<TcpConn::Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - TcpConn::Clock::now();
  if (left <= TcpConn::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

TcpConn::TcpConn(std::uintptr_t sock, std::string address)
    : sock_(sock), address_(std::move(address)) {}

TcpConn::~TcpConn() { ::close(static_cast<int>(sock_)); }

Result<std::unique_ptr<TcpConn>> TcpConn::dial(std::string_view address, milliseconds timeout) {
  sockaddr_in sa;
  if (!parseAddress(address, sa)) return fail(fmt::format("dial {}: bad address", address));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(fmt::format("dial {}: {}", address, std::strerror(errno)));
  auto bail = [&](std::string_view why) {
    ::close(fd);
    return fail(fmt::format("dial {}: {}", address, why));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return bail(std::strerror(errno));
    auto deadline = Clock::now() + timeout;
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, pollTimeout(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return bail(std::strerror(errno));
      if (n == 0) return bail(kTimeoutText);
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return bail(std::strerror(errno));
    if (err != 0) return bail(std::strerror(err));
  }
  return std::unique_ptr<TcpConn>(
      new TcpConn(static_cast<std::uintptr_t>(fd), std::string(address)));
}

Status TcpConn::setNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(static_cast<int>(sock_), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return fail(opError("setsockopt", std::strerror(errno)));
  }
  return {};
}

Status TcpConn::wait(bool forRead, std::string_view op) {
  for (;;) {
    if (closed_.load()) return fail(opError(op, kClosedText));
    int timeout = pollTimeout(deadline());
    if (timeout == 0) return fail(opError(op, kTimeoutText));
    pollfd p{static_cast<int>(sock_), static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(opError(op, std::strerror(errno)));
    if (n == 0) continue;  // the deadline check above reports it
    if (closed_.load()) return fail(opError(op, kClosedText));
    return {};  // ready, or an error condition that the next call reports
  }
}

Result<std::size_t> TcpConn::read(std::span<std::byte> buf) {
  for (;;) {
    if (closed_.load()) return fail(opError("read", kClosedText));
    if (pollTimeout(deadline()) == 0) return fail(opError("read", kTimeoutText));
    ssize_t n = ::recv(static_cast<int>(sock_), buf.data(), buf.size(), 0);
    if (n >= 0) {
      if (n == 0 && closed_.load()) return fail(opError("read", kClosedText));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(opError("read", std::strerror(errno)));
    if (auto w = wait(true, "read"); !w) return std::unexpected(w.error());
  }
}

Status TcpConn::write(std::span<const std::byte> data) {
  while (!data.empty()) {
    if (closed_.load()) return fail(opError("write", kClosedText));
    if (pollTimeout(deadline()) == 0) return fail(opError("write", kTimeoutText));
    ssize_t n = ::send(static_cast<int>(sock_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return fail(opError("write", kClosedText));
      return fail(opError("write", std::strerror(errno)));
    }
    if (auto w = wait(false, "write"); !w) return w;
  }
  return {};
}

void TcpConn::close() {
  if (closed_.exchange(true)) return;
  ::shutdown(static_cast<int>(sock_), SHUT_RDWR);
}

}  // namespace tolvex::platform
