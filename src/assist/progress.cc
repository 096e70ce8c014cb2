#include "assist/progress.h"

namespace tolvex {

std::optional<std::string_view> stepLabel(std::string_view step) {
  for (const auto& [code, label] : stepLabels) {
    if (code == step) return label;
  }
  return std::nullopt;
}

std::string progressLine(std::string_view step, std::string_view stepArg, std::string_view sub,
                         int64_t pct) {
  std::string line(stepLabel(step).value_or(step));
  if (!stepArg.empty() && step != "connect" && step != "info") {
    line += ' ';
    line += stepArg;
  }
  if (!sub.empty()) {
    line += " \u00b7 ";
    line += sub;
  }
  if (pct >= 0) {
    line += ' ';
    line += std::to_string(pct);
    line += '%';
  }
  return line;
}

nlohmann::json ProgressRecord::body() const {
  nlohmann::json j = {{"c", c}, {"t", t}, {"text", text}, {"step", step}};
  if (pct >= 0) j["pct"] = pct;
  return j;
}

void CiQueue::push(ProgressRecord r) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || records_.size() < room_; });
  if (closed_) return;
  records_.push_back(std::move(r));
  changed_.notify_all();
}

std::optional<ProgressRecord> CiQueue::pop() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !records_.empty(); });
  if (closed_) return std::nullopt;
  ProgressRecord r = std::move(records_.front());
  records_.pop_front();
  changed_.notify_all();
  return r;
}

size_t CiQueue::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

void CiQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace tolvex
