#include "assist/progress.h"

#include <array>
#include <utility>

namespace tolvex {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kStepLabels = {{
    {"pack", "Chuẩn bị gói"},
    {"download", "Tải từ máy chủ"},
    {"connect", "Kết nối loa"},
    {"retry", "Rớt kết nối, thử lại lần"},
    {"info", "Đọc thông tin loa"},
    {"apk", "Cài"},
    {"push", "Chép vào loa"},
    {"pm", "Loa đang cài app"},
    {"files", "Chép tệp cấu hình"},
    {"setup", "Thiết lập loa"},
    {"reboot", "Khởi động lại loa"},
    {"done", "Xong"},
}};

}  // namespace

std::optional<std::string_view> stepLabel(std::string_view step) {
  for (const auto& [code, label] : kStepLabels) {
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
