// The bytes one direction of a relayed connection holds: read from one socket, written to the
// other in the same order. A ring of at most `limit` bytes that grows on demand (it starts small,
// so idle connections cost little). Used by the event loop thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace tolvex::link {

class Ring {
 public:
  explicit Ring(size_t limit = 0) : limit_(limit) {}

  size_t size() const { return size_; }
  size_t room() const { return limit_ - size_; }

  // Reads at most room() bytes from the socket `fd` onto the back. Returns what recvmsg returns
  // (the bytes read, 0 at the end of the stream, -1 with errno).
  ssize_t readFrom(int fd);

  // Writes at most `n` bytes from the front to the socket `fd` (without SIGPIPE) and drops what
  // was written. Returns what sendmsg returns.
  ssize_t writeTo(int fd, size_t n);

  // Drops every byte and gives the memory back.
  void clear();

 private:
  void grow();

  std::vector<char> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
  size_t limit_;
};

}  // namespace tolvex::link
