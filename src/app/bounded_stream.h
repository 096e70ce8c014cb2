// The byte stream of one HTTP connection, as cpp-httplib reads requests and answers from it,
// within bounds that the peer cannot push it past: every read and write ends by the deadline of
// the exchange in progress, and reads stop at a byte budget. The library's own socket stream
// only limits each operation, so a peer that sends a byte now and then holds it for as long as
// it likes, and a request line or header without an end grows without limit.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvex {

class BoundedStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // Does not own `sock`; the owner closes it after the stream is gone. Until limit() is called
  // nothing may be read or written.
  explicit BoundedStream(socket_t sock);

  // Starts an exchange (or a phase of one): from now on reads and writes fail once `deadline`
  // has passed, and reads fail once they have handed out `budget` more bytes.
  void limit(Clock::time_point deadline, size_t budget);

  // Whether an operation failed because the deadline passed or the budget ran out. Stays set
  // until the next limit(); the owner then closes the connection, since the peer is behind.
  bool exhausted() const { return exhausted_; }

  // Whether bytes the peer sent are waiting here unread (a request sent ahead of its turn).
  bool buffered() const { return off_ < buf_.size(); }

  // Waits until a byte can be read, at most until `until` (not bound by the deadline).
  bool waitReadable(Clock::time_point until) const;

  // Reads ahead, within the deadline, until `stop` is among the unread bytes or `max` bytes are
  // waiting or the peer sends no more; returns the unread bytes. They stay unread.
  std::string_view peek(char stop, size_t max);

  // Replaces the first `n` unread bytes by `text` (n at most the number of unread bytes).
  void replaceUnread(size_t n, std::string_view text);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  // Waits until the socket is ready (for reading or writing) or the deadline passes; marks the
  // stream exhausted on the deadline.
  bool waitReady(bool forWrite) const;
  // Receives more bytes into the buffer: how many came, 0 at the peer's end, -1 on an error or
  // the deadline.
  ssize_t fill();

  socket_t sock_;
  Clock::time_point deadline_{};
  size_t budget_ = 0;
  std::string buf_;  // received, of which [off_, size) is unread
  size_t off_ = 0;
  mutable bool exhausted_ = false;
};

}  // namespace tolvex
