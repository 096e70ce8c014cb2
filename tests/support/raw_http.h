// Test helper: a raw TCP client for HTTP tests that send what no HTTP library would (a request
// in pieces, a method token of their own, no Content-Length, a body without end) and that need to
// see exactly when the server answers or closes. POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::testing {

class RawConn {
 public:
  // Connects to 127.0.0.1:`port`; ok() tells whether that worked.
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of `bytes`; false once the server has closed or reset the connection.
  bool send(std::string_view bytes);

  // Reads the next answer, its head and the body its Content-Length gives, within `limit`.
  // Interim (1xx) answers are skipped. nullopt when no whole answer came in time.
  std::optional<std::string> answer(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Whether the server ends the connection within `limit`; bytes it still sends are dropped.
  bool closedWithin(std::chrono::milliseconds limit);

 private:
  // Reads what is there, waiting at most until `end`; false at the end of the connection or
  // the time.
  bool readSome(std::chrono::steady_clock::time_point end);

  int fd_ = -1;
  std::string in_;  // received, not yet taken by answer()
};

// The status code of an answer ("HTTP/1.1 403 Forbidden" gives 403), 0 when there is none.
int statusOf(std::string_view answer);

// The body of an answer: what follows its head.
std::string_view bodyOf(std::string_view answer);

// The value of the head's header `name` (compared without regard to case), or "".
std::string headerOf(std::string_view answer, std::string_view name);

// A number of the /proc/<pid>/status line `key` ("VmHWM" in kB, "Threads"), or nullopt.
std::optional<int64_t> procStatus(pid_t pid, std::string_view key);

}  // namespace tolvex::testing
