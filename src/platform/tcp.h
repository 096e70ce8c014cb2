// A TCP client connection: dialing with a time-out, one read/write deadline per connection, and
// closing from another thread.
//
// Threading: one thread at a time runs operations (read, write, deadline changes) on a
// connection; `close` may be called from any thread at any time, also while another thread is
// blocked in `read` or `write`. The socket itself is released only by the destructor, so a
// thread that is still inside an operation never sees its descriptor closed or reused: the
// owner must keep the object alive until every operation has returned (a shared_ptr held by
// each user does that).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::platform {

class TcpConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens a connection to `address`, an IPv4 address and a port joined by a colon
  // ("192.0.2.7:5555"). Fails when the text is not of that form, when the peer refuses or is
  // unreachable, or when `timeout` passes first ("dial <address>: i/o timeout"). The result has
  // no deadline and TCP no-delay off.
  static Result<std::unique_ptr<TcpConn>> dial(std::string_view address,
                                               std::chrono::milliseconds timeout);

  // Takes over `sock`, a connected stream socket (on POSIX in non-blocking mode), which the
  // result then owns and closes. `address` only names the peer in error texts. For harnesses
  // that play the peer themselves over a socket pair; the program itself only dials.
  static std::unique_ptr<TcpConn> adopt(std::uintptr_t sock, std::string address);

  // Releases the socket. No operation may still be running.
  ~TcpConn();

  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Turns TCP no-delay (Nagle off) on or off.
  Status setNoDelay(bool on);

  // The moment after which `read` and `write` fail with "<op> <address>: i/o timeout". Applies
  // to every operation started afterwards, until changed or cleared.
  void setDeadline(Clock::time_point t);
  void clearDeadline();
  // The deadline in force, nullopt when there is none. May be read from any thread.
  std::optional<Clock::time_point> deadline() const;

  // Reads at least one byte into `buf` (which must not be empty) and returns how many arrived,
  // or 0 when the peer has ended its side of the connection.
  Result<std::size_t> read(std::span<std::byte> buf);
  // Reads exactly buf.size() bytes. A connection that ends first fails with
  // "read <address>: connection closed by peer".
  Status readFull(std::span<std::byte> buf);
  // Writes all of `data`.
  Status write(std::span<const std::byte> data);

  // Ends the connection at once: a `read` or `write` blocked in another thread fails
  // ("<op> <address>: use of closed connection"), and so does every later operation. Takes no
  // lock, never blocks, may be called more than once and from any thread.
  void close();

  // The address given to `dial`.
  const std::string& address() const { return address_; }

 private:
  TcpConn(std::uintptr_t sock, std::string address);

  // Waits until the socket is readable (`forRead`) or writable, the deadline passes, or the
  // connection is closed. Returns the error to report, if any.
  Status wait(bool forRead, std::string_view op);
  Error opError(std::string_view op, std::string_view what) const;

  std::uintptr_t sock_;
  std::string address_;
  std::atomic<bool> closed_{false};
  // Deadline as steady-clock ticks since its epoch; kNoDeadline when none is set.
  static constexpr std::int64_t kNoDeadline = INT64_MIN;
  std::atomic<std::int64_t> deadline_{kNoDeadline};
  // Windows only: an event that `close` signals to wake a waiting operation, and the socket's
  // network event. Unused elsewhere.
  void* cancelEvent_ = nullptr;
  void* netEvent_ = nullptr;
};

}  // namespace tolvex::platform
