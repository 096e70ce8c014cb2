#include "base/json_text.h"

#include <charconv>

namespace tolvex {
namespace {

// How a byte sequence that starts with a byte of 0x80 or more reads as UTF-8.
struct Utf8Sequence {
  size_t length;  // bytes taken: the whole character, or the ill-formed part to replace
  bool valid;
};

// The lowest and highest second byte that a lead byte allows, and the character's length;
// length 0 for a byte that cannot start a sequence (Unicode's table of well-formed UTF-8).
struct Lead {
  unsigned char lo, hi;
  size_t length;
};

Lead leadOf(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {0x80, 0xBF, 2};
  if (c == 0xE0) return {0xA0, 0xBF, 3};
  if (c == 0xED) return {0x80, 0x9F, 3};
  if (c >= 0xE1 && c <= 0xEF) return {0x80, 0xBF, 3};
  if (c == 0xF0) return {0x90, 0xBF, 4};
  if (c >= 0xF1 && c <= 0xF3) return {0x80, 0xBF, 4};
  if (c == 0xF4) return {0x80, 0x8F, 4};
  return {0, 0, 0};
}

Utf8Sequence readUtf8(std::string_view s) {
  Lead lead = leadOf(static_cast<unsigned char>(s[0]));
  if (lead.length == 0) return {1, false};
  for (size_t k = 1; k < lead.length; ++k) {
    if (k >= s.size()) return {k, false};
    auto b = static_cast<unsigned char>(s[k]);
    unsigned char lo = k == 1 ? lead.lo : 0x80;
    unsigned char hi = k == 1 ? lead.hi : 0xBF;
    if (b < lo || b > hi) return {k, false};
  }
  return {lead.length, true};
}

// Whether the ASCII byte `c` cannot stand in a JSON string as it is.
bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t copied = 0;  // s[copied, i) is plain text not yet appended
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && !needsEscape(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s, copied, i - copied);
      appendEscape(out, c);
      copied = ++i;
      continue;
    }
    Utf8Sequence seq = readUtf8(s.substr(i));
    if (seq.valid) {
      i += seq.length;
      continue;
    }
    out.append(s, copied, i - copied);
    out += "\xEF\xBF\xBD";
    i += seq.length;
    copied = i;
  }
  out.append(s, copied, i - copied);
  out += '"';
}

void appendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace tolvex
