// Test helpers: a program run as a child process with its own environment additions, its
// standard output and error captured, waited for with a deadline; temporary folders, whole
// files, environment variables and waiting for a condition with a deadline. POSIX and Windows
// (there the child starts through CreateProcessW). Paths and texts are UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::testing {

class Child {
 public:
  // Starts `argv[0]` (a path) with `argv` and the current environment plus `env` (which
  // overrides). Output of both streams goes to files readable with out() and err().
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status once the child has ended within `limit`; nullopt when it still runs.
  // A child killed by a signal reports 128 + the signal number (on Windows, where a child is
  // terminated instead, the same number is its exit status).
  std::optional<int> wait(std::chrono::milliseconds limit);

  void kill(int sig = 9);
  std::int64_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

 private:
  std::int64_t pid_ = -1;
  void* process_ = nullptr;  // Windows: the process handle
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
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A fresh empty directory under the system's temporary directory.
std::string tempDir(const std::string& tag);

// The whole content of a file, or nullopt.
std::optional<std::string> readFile(const std::string& path);

// Sets environment variable `name` of this process to `value`.
void setEnv(const std::string& name, const std::string& value);

// $TOLVEX_BUILD_DIR (set by ctest), the build tree holding the programs.
std::string buildDir();

}  // namespace tolvex::testing
