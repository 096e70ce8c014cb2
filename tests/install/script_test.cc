// The setup script's output protocol and the small text readers of the install pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/install.h"

namespace tolvex {
namespace {

TEST(SubCode, KeywordsInOrder) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"Tắt ứng dụng Trung Quốc", "disable"},
      {"TRUNG", "disable"},
      // "trung" wins over every later keyword.
      {"trung mic cấu hình", "disable"},
      {"Tối ưu cài đặt hệ thống", "settings"},
      // Capital Vietnamese letters with diacritics are lower-cased too.
      {"TỐI ƯU CÀI ĐẶT HỆ THỐNG", "settings"},
      {"cài đặt mic", "mic"},
      {"cài đặt mic hệ thống", "settings"},
      {"Bật nút MIC", "mic"},
      {"Chép cấu hình ứng dụng", "data"},
      {"Chép file hệ thống", "system"},
      {"file hệ thống và cài đặt", "settings"},
      {"Chống nóng", "system"},
      {"Bước riêng của model", "post"},
      {"Something Else", "other:Something Else"},
      {"", "other:"},
      // Only "hệ thống" without "cài đặt" is not a settings step.
      {"hệ thống", "other:hệ thống"},
      // Combining accents (e + U+0323 U+0302) do not match the precomposed keywords.
      {"file he\xcc\xa3\xcc\x82 tho\xcc\x82\xcc\x81ng",
       "other:file he\xcc\xa3\xcc\x82 tho\xcc\x82\xcc\x81ng"},
      // Bytes that are not UTF-8 do not stop the look-up.
      {"\xff\xfeMIC", "mic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(subCode(c.text), c.want);
  }
}

TEST(LsSize, ReadsTheSizeField) {
  struct Case {
    std::string text;
    int64_t want;
  };
  const Case cases[] = {
      {"-rw-r--r-- root     root       524289 2024-01-01 12:00 big.bin\n", 524289},
      {"-rw-r--r-- root root 0 2024-01-01 12:00 empty", 0},
      // A numeric group is passed over: the field after it is not a date.
      {"-rw-r--r-- 1 1000 1000 77 2023-12-31 23:59 f", 77},
      {"-rw-r--r-- 1 root root +12 2023-12-31 23:59 f", 12},
      {"-rw-r--r-- 1 root root -5 2023-12-31 23:59 f", -5},
      {"drwxr-xr-x root root 2024-01-01 12:00 dir", -1},
      {"lrwxrwxrwx root root 2024-01-01 12:00 link -> x", -1},
      {"/data/x: No such file or directory", -1},
      {"", -1},
      {"-rw-r--r-- root root 5 2024-01-01", -1},  // five fields
      {"-rw-r--r-- root root 12x 2024-01-01 12:00 f", -1},
      {"-rw-r--r-- root root 12 2024-1-01 12:00 f", -1},
      {"-rw-r--r-- root root 12 2024-01-011 12:00 f", -1},
      {"-rw-r--r-- root root 99999999999999999999 2024-01-01 12:00 f", -1},
      // The size sits in the fourth field when there is no link count.
      {"-rw-r--r--\troot\troot\t3\t2024-01-01\t12:00\tf", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lsSize(c.text), c.want);
  }
}

class ScriptLineTest : public ::testing::Test {
 protected:
  void SetUp() override { sp_ = registry_.make("192.168.1.25", 30010); }

  void feed(const std::vector<std::string>& lines) {
    for (const auto& l : lines) scriptLine(*sp_, outcome_, hook_, l);
  }
  std::string sub() { return std::string(registry_.copy(*sp_).Sub.text()); }
  std::vector<std::string> logTexts() {
    const std::string log = registry_.logText(*sp_);
    std::vector<std::string> out;
    size_t at = 0;
    while (at < log.size()) {
      size_t nl = log.find('\n', at);
      std::string line = log.substr(at, nl - at);
      out.push_back(line.substr(9));  // "HH:MM:SS "
      at = nl + 1;
    }
    return out;
  }

  Registry registry_;
  std::shared_ptr<Speaker> sp_;
  ScriptOutcome outcome_;
  std::vector<std::string> forwarded_;
  CiLineHook hook_ = [this](Speaker& s, std::string_view line) {
    EXPECT_EQ(&s, sp_.get());
    forwarded_.emplace_back(line);
  };
};

TEST_F(ScriptLineTest, LogsEveryLineAndForwardsMarkers) {
  feed({"plain %s {} output", "", "@STEP Chép cấu hình", "@STEP", "@note for staff", "@DONE"});
  EXPECT_EQ(logTexts(), (std::vector<std::string>{"plain %s {} output", "", "@STEP Chép cấu hình",
                                                  "@STEP", "@note for staff", "@DONE"}));
  EXPECT_EQ(forwarded_,
            (std::vector<std::string>{"@STEP Chép cấu hình", "@STEP", "@note for staff", "@DONE"}));
  EXPECT_EQ(sub(), "data") << "\"@STEP\" without the blank changes nothing";
  EXPECT_TRUE(outcome_.done);
  EXPECT_EQ(outcome_.failure, "");
}

TEST_F(ScriptLineTest, StepCodes) {
  feed({"@STEP "});
  EXPECT_EQ(sub(), "other:");
  feed({"@STEP Bật MIC"});
  EXPECT_EQ(sub(), "mic");
  feed({"@step Chống nóng", " @STEP Chống nóng"});
  EXPECT_EQ(sub(), "mic") << "lower-case or indented markers are not recognised";
}

TEST_F(ScriptLineTest, FailureAndDone) {
  struct Case {
    std::vector<std::string> lines;
    std::string failure;
    bool done;
  };
  const Case cases[] = {
      {{"@FAIL   disk full  "}, "disk full", false},
      {{"@FAILED badly"}, "ED badly", false},
      {{"@FAIL reason", "@FAIL"}, "", false},
      {{"@FAIL reason", "@FAIL", "@DONE"}, "", true},
      {{"@DONE", "@FAIL late"}, "late", true},
      {{"@DONE and more"}, "", true},
      {{"@DON"}, "", false},
      {{"@done", "DONE", " @DONE"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    outcome_ = {};
    feed(c.lines);
    EXPECT_EQ(outcome_.failure, c.failure);
    EXPECT_EQ(outcome_.done, c.done);
  }
}

}  // namespace
}  // namespace tolvex
