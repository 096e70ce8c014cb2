#include "speakers/log.h"

#include <fmt/format.h>

namespace tolvex {

void SpeakerLog::append(std::string line) {
  if (!headFull_ && head_.size() + line.size() <= limits_.head) {
    head_ += line;
    return;
  }
  headFull_ = true;
  tailBytes_ += line.size();
  tail_.push_back(std::move(line));
  while (tailBytes_ > limits_.tail && tail_.size() > 1) {
    tailBytes_ -= tail_.front().size();
    leftBytes_ += static_cast<int64_t>(tail_.front().size());
    ++leftLines_;
    tail_.pop_front();
  }
}

void SpeakerLog::newSection() {
  if (head_.empty() && tail_.empty()) return;
  appendSection(earlier_);
  head_.clear();
  headFull_ = false;
  tail_.clear();
  tailBytes_ = 0;
  leftLines_ = 0;
  leftBytes_ = 0;
}

std::string SpeakerLog::text() const {
  std::string out;
  out.reserve(earlier_.size() + head_.size() + tailBytes_ + 64);
  out += earlier_;
  appendSection(out);
  return out;
}

void SpeakerLog::appendSection(std::string& out) const {
  out += head_;
  if (leftLines_ > 0) {
    out += fmt::format("-- {} lines ({} bytes) left out --\n", leftLines_, leftBytes_);
  }
  for (const auto& line : tail_) out += line;
}

}  // namespace tolvex
