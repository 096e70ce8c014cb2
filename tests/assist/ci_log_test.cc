// ciLog on a registry of its own, with a clock the test steps by hand: which changes become
// progress records, the throttle, and the record itself. Also the shell output cut.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "assist/assist.h"
#include "support/process.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

ContextOptions listenedBy(ProgressListener& listener) {
  ContextOptions o;
  o.listener = &listener;
  return o;
}

class CiLogTest : public ::testing::Test {
 protected:
  CiLogTest() {
    sp_ = ctx_.registry.make("10.0.0.7", 30010);
    ctx_.registry.replace(sp_);
  }

  void ciLog(Speaker& sp, std::string_view text) { lines_.ciLog(sp, text); }

  // Sets the fields without forwarding anything.
  void put(const std::function<void(SpeakerFields&)>& change) { sp_->update(change); }

  // The records queued since the last call.
  std::vector<json> taken() {
    std::vector<json> out;
    while (queue_.size() > 0) out.push_back(queue_.pop()->body());
    return out;
  }

  SpeakerFields fields() { return ctx_.registry.copy(*sp_); }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
  CiQueue queue_;
  ProgressLines lines_{queue_, AssistTimings{}.throttle, [this] { return now_; }};
  TaskGroup tasks_;
  Context ctx_{tasks_, listenedBy(lines_)};
  std::shared_ptr<Speaker> sp_;
};

TEST_F(CiLogTest, NothingWithoutASupportCode) {
  put([](SpeakerFields& s) {
    s.State = "busy";
    s.Step = "pack";
  });
  ciLog(*sp_, "");
  ciLog(*sp_, "@NOTE x");
  sp_->set([](SpeakerFields& s) { s.Step = "download"; });
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(fields().ciLastKey, "");
  EXPECT_EQ(fields().ciLastAt, std::chrono::steady_clock::time_point{});
}

TEST_F(CiLogTest, SetForwardsOnlyForABusySpeakerWithACode) {
  struct Case {
    const char* state;
    const char* code;
    size_t records;
  };
  const Case cases[] = {
      {"busy", "K1", 1}, {"done", "K1", 0}, {"fail", "K1", 0}, {"found", "K1", 0}, {"busy", "", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + "/" + c.code);
    put([&](SpeakerFields& s) { s.CiCode = c.code; });
    sp_->set([&](SpeakerFields& s) {
      s.State = c.state;
      s.Step = "apk";
      s.StepArg = std::to_string(++n);  // a fresh key every time
    });
    EXPECT_EQ(taken().size(), c.records);
  }
}

TEST_F(CiLogTest, AnUnchangedStepPassesAgainOnlyAfterMoreThanTheThrottle) {
  put([](SpeakerFields& s) {
    s.CiCode = "K1";
    s.ciT = "T1";
    s.State = "busy";
  });
  sp_->set([](SpeakerFields& s) {
    s.Step = "push";
    s.StepArg = "Karaoke 1.3.0";
    s.Pct = 0;
  });
  EXPECT_EQ(taken(), (std::vector<json>{{{"c", "K1"},
                                         {"t", "T1"},
                                         {"text", "Chép vào loa Karaoke 1.3.0 0%"},
                                         {"step", "push"},
                                         {"pct", 0}}}));
  EXPECT_EQ(fields().ciLastKey, "push|Karaoke 1.3.0|");

  now_ += 5s;  // exactly the throttle: not yet
  sp_->set([](SpeakerFields& s) { s.Pct = 50; });
  EXPECT_TRUE(taken().empty());
  now_ += 1ms;
  sp_->set([](SpeakerFields& s) { s.Pct = 60; });
  auto r = taken();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["text"], "Chép vào loa Karaoke 1.3.0 60%");

  // A change of the sub-step passes at once.
  sp_->set([](SpeakerFields& s) {
    s.Step = "setup";
    s.StepArg.clear();
    s.Sub = "mic";
    s.Pct = -1;
  });
  r = taken();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["text"], "Thiết lập loa · mic");
  EXPECT_FALSE(r[0].contains("pct"));
}

TEST_F(CiLogTest, AScriptLineIsSentVerbatimAndRefreshesTheMemory) {
  put([](SpeakerFields& s) {
    s.CiCode = "K1";
    s.State = "busy";
    s.Step = "setup";
    s.Pct = -1;
  });
  ciLog(*sp_, "");
  ASSERT_EQ(taken().size(), 1u);
  now_ += 2s;
  ciLog(*sp_, "@NOTE   x ");
  auto r = taken();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["text"], "@NOTE   x ");
  EXPECT_EQ(r[0]["step"], "setup");
  EXPECT_EQ(fields().ciLastAt, now_);
  now_ += 4s;  // 6 s after the first record, 4 s after the script line
  ciLog(*sp_, "");
  EXPECT_TRUE(taken().empty());
}

TEST_F(CiLogTest, LinesOfEachKindOfStep) {
  struct Case {
    const char *step, *arg, *sub;
    int64_t pct;
    const char* want;
  };
  const Case cases[] = {
      {"connect", "2", "", -1, "Kết nối loa"},
      {"info", "2", "", -1, "Đọc thông tin loa"},
      {"retry", "2", "", -1, "Rớt kết nối, thử lại lần 2"},
      {"files", "", "", 50, "Chép tệp cấu hình 50%"},
      {"tune", "x", "", -1, "tune x"},
  };
  put([](SpeakerFields& s) {
    s.CiCode = "K1";
    s.State = "busy";
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    sp_->set([&](SpeakerFields& s) {
      s.Step = c.step;
      s.StepArg = c.arg;
      s.Sub = c.sub;
      s.Pct = c.pct;
    });
    auto r = taken();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["text"], c.want);
    EXPECT_EQ(r[0]["step"], c.step);
    EXPECT_EQ(r[0].contains("pct"), c.pct >= 0);
  }
}

TEST_F(CiLogTest, AnEmptyStepQueuesNothingButTakesTheKey) {
  put([](SpeakerFields& s) {
    s.CiCode = "K1";
    s.State = "busy";
    s.Step.clear();
  });
  ciLog(*sp_, "");
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(fields().ciLastKey, "||");
  EXPECT_EQ(fields().ciLastAt, now_);
}

// A full queue never holds the install up: a line that finds no room is dropped, and the next
// line that fits says how many went before it.
TEST_F(CiLogTest, AFullQueueDropsTheNewLineAndTheNextOneSaysSo) {
  put([](SpeakerFields& s) {
    s.CiCode = "K1";
    s.State = "busy";
    s.Step = "setup";
  });
  for (size_t i = 0; i < kCiQueueRoom; ++i) ciLog(*sp_, fmt::format("@L {}", i));
  ASSERT_EQ(queue_.size(), kCiQueueRoom);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ciLog(*sp_, fmt::format("@dropped {}", i));
  now_ += 6s;
  sp_->set([](SpeakerFields& s) { s.Sub = "mic"; });  // a step's own line finds no room either
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "a full queue held the caller up";
  EXPECT_EQ(queue_.size(), kCiQueueRoom);
  EXPECT_EQ(fields().ciDropped, 4);

  EXPECT_EQ(queue_.pop()->text, "@L 0");
  ciLog(*sp_, "@after");
  std::vector<json> r = taken();
  ASSERT_EQ(r.size(), kCiQueueRoom);
  EXPECT_EQ(r[kCiQueueRoom - 2]["text"], fmt::format("@L {}", kCiQueueRoom - 1));
  EXPECT_EQ(r.back()["text"], "[bỏ qua 4 dòng] @after");
  EXPECT_EQ(fields().ciDropped, 0);
  ciLog(*sp_, "@next");
  EXPECT_EQ(taken().at(0)["text"], "@next");
}

TEST(CutUtf8, KeepsAtMostTheLimitAndNeverHalfACharacter) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {std::string(5000, 'a'), 4000, std::string(4000, 'a')},
      {"abc", 4000, "abc"},
      {"ab\xe1\xba\xa1", 4, "ab"},               // "ạ" would be cut after its first 2 bytes
      {"ab\xe1\xba\xa1", 5, "ab\xe1\xba\xa1"},   // fits whole
      {"ab\xe1\xba\xa1z", 5, "ab\xe1\xba\xa1"},  // cut right after it
      {"\xff\xfe\xfd", 2, "\xff\xfe"},           // not UTF-8: cut at the limit
      {"ab\xf0\x9f\x8e\xa4", 5, "ab"},           // a 4-byte "🎤" cut after its third byte
      // Not UTF-8: stray continuation bytes are kept up to the limit, not walked back over.
      {std::string(50, '\x80'), 40, std::string(40, '\x80')},
      {"abcd\x80\x80\x80\x80\x80", 6, "abcd\x80\x80"},
      {"a\x80\x80", 2, "a\x80"},
      {"\xe1\x80\x80\x80\x80", 4, "\xe1\x80\x80\x80"},  // the lead's sequence ends at 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(cutUtf8(c.text, c.limit), c.want);
  }
}

}  // namespace
}  // namespace tolvex
