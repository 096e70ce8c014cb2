#include "assist/progress.h"

#include <fmt/format.h>

namespace tolvex {

std::optional<std::string_view> stepLabel(const Coded<InstallStep>& step) {
  for (const auto& [code, label] : stepLabels) {
    if (step == code) return label;
  }
  return std::nullopt;
}

std::string progressLine(const Coded<InstallStep>& step, std::string_view stepArg,
                         const Coded<SubStep>& sub, int64_t pct) {
  std::string line(stepLabel(step).value_or(step.text()));
  if (!stepArg.empty() && step != InstallStep::connect && step != InstallStep::info) {
    line += ' ';
    line += stepArg;
  }
  if (!sub.empty()) {
    line += " \u00b7 ";
    line += sub.text();
  }
  if (pct >= 0) {
    line += ' ';
    line += std::to_string(pct);
    line += '%';
  }
  return line;
}

std::string droppedNote(int64_t n) { return fmt::format("[bỏ qua {} dòng] ", n); }

nlohmann::json ProgressRecord::body() const {
  nlohmann::json j = {{"c", c}, {"t", t}, {"text", text}, {"step", step}};
  if (pct >= 0) j["pct"] = pct;
  return j;
}

}  // namespace tolvex
