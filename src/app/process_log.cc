#include "app/process_log.h"

#include <fmt/format.h>

#include "platform/system.h"

namespace tolvex {

ProcessLog::~ProcessLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool ProcessLog::open(const std::filesystem::path& path) {
  bool existed = std::filesystem::exists(path);
  std::FILE* f = platform::openFile(path, "ab");
  if (f == nullptr) return false;
  if (!existed) platform::setMode(path, 0644);
  MutexLock lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  return true;
}

void ProcessLog::line(const std::vector<std::string>& values) {
  std::tm tm = localTime(static_cast<std::time_t>(now_()));
  std::string text = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ' ';
    text += values[i];
  }
  text += '\n';
  MutexLock lock(mu_);
  std::FILE* out = file_ != nullptr ? file_ : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace tolvex
