// The vocabularies of a speaker record: every value's text, texts from outside kept as they
// came, and the open and closed states of a support request.
#include "speakers/vocabulary.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/error.h"

namespace tolvex {
namespace {

// Every listed value of E reads back from its own text, and no two values share one.
template <Vocabulary E>
void expectTextsRoundTrip() {
  std::set<std::string_view> seen;
  for (size_t i = 0; i < static_cast<size_t>(E::other); ++i) {
    auto code = static_cast<E>(i);
    SCOPED_TRACE(textOf(code));
    Coded<E> fromText(textOf(code));
    EXPECT_EQ(fromText, code);
    EXPECT_EQ(fromText.text(), textOf(code));
    EXPECT_TRUE(seen.insert(textOf(code)).second);
  }
  EXPECT_EQ(Coded<E>(), static_cast<E>(0));
  EXPECT_EQ(Coded<E>().text(), "");
}

TEST(Vocabulary, EveryValueReadsBackFromItsText) {
  expectTextsRoundTrip<SpeakerState>();
  expectTextsRoundTrip<InstallStep>();
  expectTextsRoundTrip<SubStep>();
  expectTextsRoundTrip<SupportState>();
  expectTextsRoundTrip<FailCode>();
}

TEST(Vocabulary, TheTextsThatLeaveTheProgram) {
  EXPECT_EQ(Coded<SpeakerState>(SpeakerState::errorProbe).text(), "error_probe");
  EXPECT_EQ(Coded<SupportState>(SupportState::filing).text(), "new");
  EXPECT_EQ(Coded<InstallStep>(InstallStep::pm).text(), "pm");
  EXPECT_EQ(fmt::format("{} {}", FailCode::cancel, Coded<SubStep>(SubStep::mic)), "cancel mic");
}

TEST(Vocabulary, ATextFromOutsideIsKeptAsItCame) {
  struct Case {
    std::string text;
  };
  const Case kCases[] = {{"staff busy"}, {"Busy"}, {"busy "}, {"new\n"}, {"日本語 \xff"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Coded<SupportState> st(c.text);
    EXPECT_EQ(st, SupportState::other);
    EXPECT_EQ(st.text(), c.text);
    EXPECT_EQ(st, Coded<SupportState>(c.text));
    EXPECT_NE(st, Coded<SupportState>("other text"));
    EXPECT_EQ(Coded<SpeakerState>(c.text), SpeakerState::other);
  }
  auto sub = Coded<SubStep>::outside("other:mic");
  EXPECT_EQ(sub, SubStep::other) << "an outside text is never read as a listed value";
  EXPECT_EQ(sub.text(), "other:mic");
}

TEST(Vocabulary, OpenAndClosedSupportRequests) {
  struct Case {
    std::string st;
    bool closed, inProgress;
  };
  const Case kCases[] = {
      {"", false, false},    {"new", false, true},         {"wait", false, true},
      {"go", false, true},   {"run", false, true},         {"done", true, false},
      {"fail", true, false}, {"cancel", true, false},      {"error", true, false},
      {"gone", true, false}, {"staff busy", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.st);
    EXPECT_EQ(requestClosed(c.st), c.closed);
    EXPECT_EQ(requestInProgress(c.st), c.inProgress);
  }
}

}  // namespace
}  // namespace tolvex
