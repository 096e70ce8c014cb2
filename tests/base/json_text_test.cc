// JSON text written directly must match nlohmann::json's dump of the same value byte for byte:
// the page and the tests read documents from either.
#include "base/json_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace tolvex {
namespace {

std::string library(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string direct(const std::string& s) {
  std::string out = "x";  // appends, never replaces
  appendJsonString(out, s);
  return out.substr(1);
}

std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x} ", c);
  return out;
}

TEST(JsonText, StringsMatchTheLibrary) {
  const std::string kCases[] = {
      "",
      "plain ascii / with a slash",
      "quote \" backslash \\ end",
      std::string("nul \0 inside", 12),
      "\x01\x07\b\t\n\x0b\f\r\x0e\x1b\x1f\x7f",
      "Nhân viên hỗ trợ: giữ nguyên cửa sổ",
      "日本語 한국어 中文",
      "emoji \xF0\x9F\x8E\xA4 and U+10FFFF \xF4\x8F\xBF\xBF",
      "lone continuation \x80 and \xBF",
      "invalid leads \xC0\xC1\xF5\xFF",
      "overlong \xC0\x80 \xE0\x80\x80 \xF0\x80\x80\x80",
      "surrogate \xED\xA0\x80 beyond \xF4\x90\x80\x80",
      "cut short \xE2\x82",
      "cut short \xF0\x9F\x8E",
      "\xC3",
      "restart \xE2\x82"
      "A and \xE2\xE2\x82\xAC",
      "\xF0\x9F\x8E\x22 quote after a cut sequence",
  };
  for (const auto& s : kCases) {
    SCOPED_TRACE(hex(s));
    EXPECT_EQ(direct(s), library(s));
  }
}

// Random strings over the bytes where UTF-8 and JSON escaping change behaviour.
TEST(JsonText, RandomBytesMatchTheLibrary) {
  const unsigned char kBytes[] = {0x00, 0x0a, 0x1f, 0x20, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f,
                                  0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1,
                                  0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<size_t> len(0, 10), pick(0, sizeof kBytes - 1);
  for (int i = 0; i < 50000; ++i) {
    std::string s(len(rng), '\0');
    for (auto& c : s) c = static_cast<char>(kBytes[pick(rng)]);
    if (direct(s) != library(s)) {
      ADD_FAILURE() << "differs for " << hex(s) << ": " << hex(direct(s)) << "vs "
                    << hex(library(s));
      return;
    }
  }
}

TEST(JsonText, IntegersAndBooleansMatchTheLibrary) {
  const int64_t kCases[] = {0,
                            1,
                            -1,
                            42,
                            -1'000'000,
                            std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()};
  for (int64_t v : kCases) {
    SCOPED_TRACE(v);
    std::string out;
    appendJsonInt(out, v);
    EXPECT_EQ(out, nlohmann::json(v).dump());
  }
  std::string out;
  appendJsonBool(out, true);
  appendJsonBool(out, false);
  EXPECT_EQ(out, "truefalse");
}

}  // namespace
}  // namespace tolvex
