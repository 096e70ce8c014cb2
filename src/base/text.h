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

// The longest start of `s` that has at most `max` bytes and does not end inside a UTF-8
// sequence: a cut never leaves a partial character behind. Text that is not UTF-8 is cut at
// `max` bytes at the most.
inline std::string_view cutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  // Step back over continuation bytes (10xxxxxx) to the lead byte of the character cut in two.
  size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = max;  // not UTF-8 after all
  return s.substr(0, end);
}

}  // namespace tolvex
