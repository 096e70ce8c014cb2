#include "link-emu/ring.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

namespace tolvex::link {

namespace {

constexpr size_t kFirstCapacity = 64 * 1024;

}  // namespace

void Ring::grow() {
  size_t cap = std::min(limit_, std::max(kFirstCapacity, buf_.size() * 2));
  std::vector<char> bigger(cap);
  size_t first = std::min(size_, buf_.size() - head_);
  if (size_ > 0) {
    std::memcpy(bigger.data(), buf_.data() + head_, first);
    std::memcpy(bigger.data() + first, buf_.data(), size_ - first);
  }
  buf_ = std::move(bigger);
  head_ = 0;
}

ssize_t Ring::readFrom(int fd) {
  if (size_ == buf_.size() && buf_.size() < limit_) grow();
  size_t cap = buf_.size();
  size_t tail = (head_ + size_) % (cap == 0 ? 1 : cap);
  iovec iov[2];
  int n = 0;
  if (size_ < cap) {
    // The free space runs from the tail to the head, across the end when the tail is behind it.
    size_t end = tail >= head_ ? cap : head_;
    iov[n++] = {buf_.data() + tail, end - tail};
    if (tail >= head_ && head_ > 0) iov[n++] = {buf_.data(), head_};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(n);
  ssize_t got = ::recvmsg(fd, &msg, 0);
  if (got > 0) size_ += static_cast<size_t>(got);
  return got;
}

ssize_t Ring::writeTo(int fd, size_t n) {
  n = std::min(n, size_);
  size_t cap = buf_.size();
  size_t first = std::min(n, cap - head_);
  iovec iov[2] = {{buf_.data() + head_, first}, {buf_.data(), n - first}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n > first ? 2 : 1;
  ssize_t put = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (put <= 0) return put;
  head_ = (head_ + static_cast<size_t>(put)) % cap;
  size_ -= static_cast<size_t>(put);
  if (size_ == 0) head_ = 0;
  return put;
}

void Ring::clear() {
  buf_ = {};
  head_ = 0;
  size_ = 0;
}

}  // namespace tolvex::link
