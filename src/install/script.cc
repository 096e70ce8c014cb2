// The setup script's output protocol, and the small text readers of the install pass.
#include <utf8proc.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "install/install.h"

namespace tolvex {
namespace {

// Lower-cases every code point; bytes that are not valid UTF-8 are kept as they are.
std::string lowerUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Keywords in precomposed UTF-8.
constexpr std::string_view kTrung = "trung";
constexpr std::string_view kHeThong = "h\u1ec7 th\u1ed1ng";     // hệ thống
constexpr std::string_view kCaiDat = "c\u00e0i \u0111\u1eb7t";  // cài đặt
constexpr std::string_view kMic = "mic";
constexpr std::string_view kCauHinh = "c\u1ea5u h\u00ecnh";           // cấu hình
constexpr std::string_view kFileHeThong = "file h\u1ec7 th\u1ed1ng";  // file hệ thống
constexpr std::string_view kChongNong = "ch\u1ed1ng n\u00f3ng";       // chống nóng
constexpr std::string_view kRieng = "ri\u00eang";                     // riêng

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// YYYY-MM-DD with ASCII digits.
bool isDate(std::string_view s) {
  return s.size() == 10 && isDigits(s.substr(0, 4)) && s[4] == '-' && isDigits(s.substr(5, 2)) &&
         s[7] == '-' && isDigits(s.substr(8, 2));
}

// A decimal integer with an optional sign that fits 64 bits.
std::optional<int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!isDigits(s)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (!negative && magnitude > kMax) return std::nullopt;
  if (negative && magnitude > kMax + 1) return std::nullopt;
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = text.find_first_not_of(kSpaceChars, i);
    if (i == std::string_view::npos) return out;
    size_t e = text.find_first_of(kSpaceChars, i);
    if (e == std::string_view::npos) e = text.size();
    out.push_back(text.substr(i, e - i));
    i = e;
  }
}

}  // namespace

Coded<SubStep> subCode(std::string_view text) {
  std::string lower = lowerUtf8(text);
  if (contains(lower, kTrung)) return SubStep::disable;
  if (contains(lower, kHeThong) && contains(lower, kCaiDat)) return SubStep::settings;
  if (contains(lower, kMic)) return SubStep::mic;
  if (contains(lower, kCauHinh)) return SubStep::data;
  if (contains(lower, kFileHeThong) || contains(lower, kChongNong)) return SubStep::system;
  if (contains(lower, kRieng)) return SubStep::post;
  return Coded<SubStep>::outside(fmt::format("other:{}", text));
}

void scriptLine(Speaker& speaker, ScriptOutcome& outcome, const CiLineHook& ciLine,
                std::string_view line) {
  speaker.logf("{}", line);
  if (!line.empty() && line.front() == '@') ciLine(speaker, line);
  if (line.starts_with("@STEP ")) {
    Coded<SubStep> code = subCode(line.substr(6));
    speaker.set([&](SpeakerFields& s) { s.Sub = code; });
    return;
  }
  if (line.starts_with("@FAIL")) {
    outcome.failure = std::string(trimSpace(line.substr(5)));
    return;
  }
  if (line.starts_with("@DONE")) outcome.done = true;
}

int64_t lsSize(std::string_view text) {
  auto f = fields(text);
  if (f.size() < 6 || !f[0].starts_with("-")) return -1;
  for (size_t i = 3; i + 1 < f.size(); ++i) {
    if (!isDate(f[i + 1])) continue;
    if (auto n = parseInteger(f[i])) return *n;
  }
  return -1;
}

}  // namespace tolvex
