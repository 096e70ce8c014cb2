// The process log: "app.log" in the data directory, one line per event, each starting with the
// local date and time ("2026/12/15 03:19:40 "). Only start-up, the idle exit, errors that end
// the process, a host key file that cannot be read (the speakers will ask to allow a new key)
// and a speaker's log that could not be saved write here; everything else about a speaker goes
// to that speaker's own log.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace tolvex {

class ProcessLog {
 public:
  // `now` gives the time of each line.
  explicit ProcessLog(Clock now = unixNow) : now_(std::move(now)) {}
  ~ProcessLog();
  ProcessLog(const ProcessLog&) = delete;
  ProcessLog& operator=(const ProcessLog&) = delete;

  // Opens `path` for appending (created 0644 when missing). On failure lines keep going to the
  // standard error stream and false is returned.
  bool open(const std::filesystem::path& path) EXCLUDES(mu_);

  // Writes one line: the date-time prefix, then `values` joined by blanks. Thread-safe.
  void line(const std::vector<std::string>& values) EXCLUDES(mu_);

 private:
  const Clock now_;
  Mutex mu_;  // held for one line's write, so that lines of several threads never interleave
  std::FILE* file_ GUARDED_BY(mu_) = nullptr;  // owned; nullptr means the standard error stream
};

}  // namespace tolvex
