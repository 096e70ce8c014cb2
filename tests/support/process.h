// Test helper: runs a program as a child process with its own environment additions, captures
// its standard output and error, and waits for it with a deadline. POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::testing {

class Child {
 public:
  // Starts `argv[0]` with `argv` and the current environment plus `env` (which overrides).
  // Output of both streams goes to files readable with out() and err().
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status once the child has ended within `limit`; nullopt when it still runs.
  // A child killed by a signal reports 128 + the signal number.
  std::optional<int> wait(std::chrono::milliseconds limit);

  void kill(int sig = 9);
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

// Polls `cond` every 10 ms until it holds or `limit` passes; returns its last value.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts {
      0, 10'000'000
    };
    nanosleep(&ts, nullptr);
  }
}

// A fresh empty directory under the system's temporary directory.
std::string tempDir(const std::string& tag);

// The whole content of a file, or nullopt.
std::optional<std::string> readFile(const std::string& path);

// $TOLVEX_BUILD_DIR (set by ctest), the build tree holding the programs.
std::string buildDir();

}  // namespace tolvex::testing
