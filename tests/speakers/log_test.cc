// The speaker log's bound: what one section keeps, and what the text says was left out.
#include "speakers/log.h"

#include <gtest/gtest.h>

#include <string>

#include "speakers/registry.h"

namespace tolvex {
namespace {

std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(SpeakerLog, KeepsHeadAndTailOfEachSectionAndSaysWhatWasLeftOut) {
  // Each "line N\n" below 10 has 7 bytes, from 10 on 8.
  SpeakerLog log({.head = 21, .tail = 16});
  for (int i = 1; i <= 3; ++i) log.append("line " + std::to_string(i) + "\n");
  EXPECT_EQ(log.text(), lines(1, 3)) << "everything fits: nothing is left out";

  for (int i = 4; i <= 20; ++i) log.append("line " + std::to_string(i) + "\n");
  EXPECT_EQ(log.text(), lines(1, 3) + "-- 15 lines (114 bytes) left out --\n" + lines(19, 20));

  log.newSection();
  log.append("second install\n");
  EXPECT_EQ(log.text(), lines(1, 3) + "-- 15 lines (114 bytes) left out --\n" + lines(19, 20) +
                            "second install\n")
      << "a new section starts with a head of its own; the first keeps its text";
}

TEST(SpeakerLog, KeepsTheLastLineEvenWhenItAloneIsLargerThanTheTail) {
  SpeakerLog log({.head = 8, .tail = 8});
  log.append("first\n");
  log.append("a line longer than the tail\n");
  log.append(std::string(20, 'x') + "\n");
  EXPECT_EQ(log.text(), "first\n-- 1 lines (28 bytes) left out --\n" + std::string(20, 'x') + "\n");
}

// Both ways into an install, the page's and a support request's.
TEST(Registry, AnInstallOpensANewLogSection) {
  for (bool support : {false, true}) {
    SCOPED_TRACE(support ? "support request" : "page");
    Registry reg;
    auto sp = reg.make("10.0.0.7", 30010);
    reg.replace(sp);
    InstallAsk ask = InstallAsk::fromPage("10.0.0.7");
    if (support) {
      SupportClaim request = reg.claimForSupport("10.0.0.7");
      ASSERT_NE(request.speaker, nullptr);
      ask = InstallAsk::fromSupport("10.0.0.7", request.req);
    }
    for (int i = 0; i < 40000; ++i) sp->logf("first install {}", i);  // 1.2 MB of lines
    const std::string first = reg.logText(*sp);
    EXPECT_LT(first.size(), 600u * 1024) << "what one install adds is bounded";
    EXPECT_NE(first.find(" left out --\n"), std::string::npos);
    const size_t firstInstall = first.size();

    ASSERT_NE(reg.claimForInstall(ask), nullptr);
    sp->logf("second install");
    std::string text = reg.logText(*sp);
    EXPECT_EQ(text.size(), firstInstall + 24) << "the second section has a head of its own";
    EXPECT_TRUE(text.ends_with(" second install\n"));
    EXPECT_EQ(*reg.logOf("10.0.0.7"), text);
  }
}

}  // namespace
}  // namespace tolvex
