// Small text helpers shared by the subsystems.
#pragma once

#include <string_view>

namespace tolvex {

// The white space trimmed from speaker output, files and request parameters.
inline constexpr std::string_view kSpaceChars = " \t\n\v\f\r";

// `s` without white space at either end.
inline std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpaceChars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpaceChars);
  return s.substr(b, e - b + 1);
}

}  // namespace tolvex
