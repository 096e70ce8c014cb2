#include "speakers/registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

namespace tolvex {
namespace {

TEST(Fatal, MessageIsCodeBlankArg) {
  struct Case {
    FailCode code;
    std::string arg, message;
  };
  const Case kCases[] = {
      {FailCode::model, "X9", "model X9"},
      {FailCode::cancel, "", "cancel "},
      {FailCode::net, "dial tcp: refused", "net dial tcp: refused"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    Error e = fatal(c.code, c.arg);
    EXPECT_TRUE(e.isFatal());
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.arg, c.arg);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(fmt::format("{}", e), c.message);
  }
  EXPECT_TRUE(errAuthWait().isAuthWait());
  EXPECT_EQ(errAuthWait().message, "auth_wait");
  EXPECT_FALSE(plainError("auth_wait").isAuthWait());
}

TEST(Speaker, SetForwardsProgressOnlyForBusyRecordsWithSupportRequest) {
  struct Case {
    const char* name;
    std::string ciCode, before, after;
    bool forwarded;
  };
  const Case kCases[] = {
      {"busy with request", "K1", "busy", "busy", true},
      {"busy without request", "", "busy", "busy", false},
      {"request, found", "K1", "found", "found", false},
      {"request, change ends in done", "K1", "busy", "done", false},
      {"request, change ends in fail", "K1", "busy", "fail", false},
  };
  // Counts what it is told; runs without the registry lock, so taking it must not deadlock.
  struct Listener : ProgressListener {
    void progressed(Speaker& s) override {
      EXPECT_EQ(s.registry().copy(s).Step, "apk");
      ++calls;
    }
    int calls = 0;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    int& calls = listener.calls;
    Registry reg(&listener);
    auto sp = reg.make("10.0.0.2", 30010);
    sp->update([&](SpeakerFields& s) {
      s.CiCode = c.ciCode;
      s.State = c.before;
    });
    sp->set([&](SpeakerFields& s) {
      s.Step = "apk";
      s.State = c.after;
    });
    EXPECT_EQ(calls, c.forwarded ? 1 : 0);
  }
}

TEST(Speaker, CheckCancel) {
  Registry reg;
  auto sp = reg.make("10.0.0.2", 30010);
  EXPECT_TRUE(sp->checkCancel().has_value());
  sp->update([&](SpeakerFields& s) { s.cancel = true; });
  auto r = sp->checkCancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isFatal());
  EXPECT_EQ(r.error().code, FailCode::cancel);
  EXPECT_EQ(r.error().arg, "");
  EXPECT_EQ(r.error().message, "cancel ");
  sp->update([&](SpeakerFields& s) { s.cancel = false; });
  EXPECT_TRUE(sp->checkCancel().has_value());
}

TEST(Speaker, LogLinesAreWholeAndTimeStamped) {
  Registry reg;
  auto sp = reg.make("10.0.0.2", 30010);
  constexpr int kLines = 2000;
  auto writer = [&](char tag) {
    for (int i = 0; i < kLines; ++i) sp->logf("{} {} %d {}", tag, i, std::string(40, tag));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  const std::regex line(R"(^\d\d:\d\d:\d\d ([ab]) \d+ %d (a{40}|b{40})$)");
  const std::string log = reg.logText(*sp);
  size_t count = 0, pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string l = log.substr(pos, nl - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(m[1].str()[0], m[2].str()[0]) << l;
    ++count;
    pos = nl + 1;
  }
  EXPECT_EQ(count, 2u * kLines);
}

TEST(Registry, SnapshotCopiesFieldsButNotLogs) {
  Registry reg;
  auto sp = reg.make("10.0.0.2", 5555);
  sp->logf("hello");
  sp->update([&](SpeakerFields& s) { s.Model = "K7"; });
  reg.replace(sp);
  auto snap = reg.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Model, "K7");
  EXPECT_EQ(snap[0].Pct, -1);
  EXPECT_EQ(snap[0].Port, 5555);
  std::string text;
  snap[0].appendJson(text);
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "ip",    "port", "model",    "serial", "mac",  "sdk",   "root", "supported", "appVer",
      "state", "step", "stepArg",  "sub",    "pct",  "speed", "err",  "errArg",    "seen",
      "start", "end",  "upgrades", "ciCode", "ciSt", "ciMsg", "ciErr"};
  EXPECT_EQ(keys, want);
}

TEST(Registry, BusyLooksForExactState) {
  Registry reg;
  EXPECT_FALSE(reg.busy());
  int host = 0;
  for (const char* st : {"found", "done", "Busy", "busy "}) {
    auto sp = reg.make("10.0.0." + std::to_string(++host), 5555);
    sp->update([&](SpeakerFields& s) { s.State = st; });
    reg.replace(sp);
  }
  EXPECT_FALSE(reg.busy());
  auto sp = reg.make("10.0.0.9", 5555);
  sp->update([&](SpeakerFields& s) { s.State = "busy"; });
  reg.replace(sp);
  EXPECT_TRUE(reg.busy());
}

TEST(Registry, MarkOfflineSparesSeenBusyDoneAndRecentRecords) {
  struct Case {
    const char* ip;
    std::string state;
    int64_t seen;
    std::string want;
  };
  const int64_t now = 1'700'000'000;
  const Case kCases[] = {
      {"10.0.0.1", "found", now - 26, "offline"},  // older than the limit
      {"10.0.0.2", "found", now - 25, "found"},    // exactly the limit is not older
      {"10.0.0.3", "busy", now - 999, "busy"},
      {"10.0.0.4", "done", now - 999, "done"},
      {"10.0.0.5", "fail", now - 999, "offline"},
      {"10.0.0.6", "found", now - 999, "found"},  // seen by this sweep
  };
  Registry reg;
  for (const auto& c : kCases) {
    auto sp = reg.make(c.ip, 5555);
    sp->update([&](SpeakerFields& s) {
      s.State = c.state;
      s.Seen = c.seen;
    });
    reg.replace(sp);
  }
  reg.markOffline({"10.0.0.6"}, now, 25);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(reg.copy(*reg.find(c.ip)).State, c.want);
  }
}

TEST(Registry, ClaimsAnInstallOnlyOfAnIdleRecord) {
  Registry reg;
  EXPECT_EQ(reg.claimForInstall(InstallAsk::fromPage("10.0.0.2")), nullptr);
  auto sp = reg.make("10.0.0.2", 5555);
  sp->update([&](SpeakerFields& s) {
    s.State = "found";
    s.cancel = true;
  });
  reg.replace(sp);
  auto claimed = reg.claimForInstall(InstallAsk::fromPage("10.0.0.2"));
  ASSERT_EQ(claimed, sp);
  SpeakerFields f = reg.copy(*sp);
  EXPECT_EQ(f.State, "busy");
  EXPECT_FALSE(f.cancel);
  EXPECT_EQ(reg.claimForInstall(InstallAsk::fromPage("10.0.0.2")), nullptr) << "already busy";
}

// The page's install and a support request's go through the same acceptance: each is counted,
// so that a probe that read the record before the install drops its outcome, also when the
// install ended in the state the probe had found; only the page's clears a finished request,
// and retires it: its task, still polling, no longer finds the record.
TEST(Registry, BothWaysIntoAnInstallCountItAndClearCancel) {
  struct Case {
    const char* name;
    bool support;
    bool finished;      // the request had ended (CiSt "cancel") when the page asked
    bool newerRequest;  // another request was accepted after the asking one
    bool accepted;
    std::string ciSt;   // CiSt after the acceptance
    bool requestHolds;  // the asking request still finds the record afterwards
  };
  const Case kCases[] = {
      {"page, finished request", false, true, false, true, "", false},
      {"page, request in progress", false, false, false, true, "wait", true},
      {"support request", true, false, false, true, "wait", true},
      {"retired support request", true, false, true, false, "new", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    auto sp = reg.make("10.0.0.2", 5555);
    sp->update([&](SpeakerFields& s) {
      s.State = "done";
      s.CiCode = "K1";
      s.CiSt = "done";
    });
    reg.replace(sp);
    SupportClaim request = reg.claimForSupport("10.0.0.2");
    ASSERT_NE(request.speaker, nullptr);
    sp->update([](SpeakerFields& s) {
      s.CiCode = "K2";
      s.CiSt = "wait";
      s.cancel = true;
    });
    if (c.finished) sp->update([](SpeakerFields& s) { s.CiSt = "cancel"; });
    if (c.newerRequest) {
      sp->update([](SpeakerFields& s) { s.CiSt = "gone"; });
      ASSERT_NE(reg.claimForSupport("10.0.0.2").speaker, nullptr);
    }
    ProbeClaim probe = reg.claimForProbe("10.0.0.2", 5555, 100);
    ASSERT_NE(probe.speaker, nullptr);

    InstallAsk ask = c.support ? InstallAsk::fromSupport("10.0.0.2", request.req)
                               : InstallAsk::fromPage("10.0.0.2");
    EXPECT_EQ(reg.claimForInstall(ask) != nullptr, c.accepted);
    SpeakerFields f = reg.copy(*sp);
    EXPECT_EQ(f.State, c.accepted ? "busy" : "done");
    EXPECT_EQ(f.cancel, !c.accepted);
    EXPECT_EQ(f.CiSt, c.ciSt);
    EXPECT_EQ(f.installs, c.accepted ? 1 : 0);
    EXPECT_EQ(reg.requestRecord("10.0.0.2", request.req) != nullptr, c.requestHolds);
    // The install ends as the probe found the record: its outcome is still not the probe's to
    // write.
    sp->set([](SpeakerFields& s) { s.State = "done"; });
    EXPECT_EQ(probe.stillHolds(reg.copy(*sp)), !c.accepted);
  }
}

// A fresh record put in place of one with an open support request takes the request along: the
// page shows it there, the request finds its record there and installs nothing else. A record
// whose request has ended keeps it, and the request then has no record left.
TEST(Registry, AReplacedRecordHandsItsOpenRequestToTheNewOne) {
  struct Case {
    const char* name;
    std::string ciCode, ciSt;
    bool moves;
  };
  const Case kCases[] = {
      {"filing", "", "new", true},
      {"waiting", "K1", "wait", true},
      {"running, server text", "K1", "staff busy", true},
      {"done", "K1", "done", false},
      {"gone", "K1", "gone", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    auto old = reg.make("10.0.0.3", 5555);
    old->update([](SpeakerFields& s) { s.State = "found"; });
    reg.replace(old);
    SupportClaim request = reg.claimForSupport("10.0.0.3");
    ASSERT_NE(request.speaker, nullptr);
    old->update([&](SpeakerFields& s) {
      s.CiCode = c.ciCode;
      s.CiSt = c.ciSt;
      s.CiMsg = "hello";
      s.ciT = "tok";
    });
    ASSERT_EQ(reg.requestRecord("10.0.0.3", request.req), old);

    auto fresh = reg.make("10.0.0.3", 30010);
    fresh->update([](SpeakerFields& s) { s.State = "closed"; });
    ASSERT_TRUE(reg.replaceUnlessBusy(fresh));
    SpeakerFields now = reg.copy(*fresh);
    EXPECT_EQ(now.State, "closed");
    EXPECT_EQ(reg.requestRecord("10.0.0.3", request.req), c.moves ? fresh : nullptr);
    EXPECT_EQ(reg.copy(*old).ciReq, c.moves ? 0u : request.req) << "the old record holds none";
    EXPECT_EQ(now.CiCode, c.moves ? c.ciCode : "");
    EXPECT_EQ(now.CiSt, c.moves ? c.ciSt : "");
    EXPECT_EQ(now.CiMsg, c.moves ? "hello" : "");
    EXPECT_EQ(now.ciT, c.moves ? "tok" : "");
    // The request's install goes into the record that holds it, or nowhere.
    auto claimed = reg.claimForInstall(InstallAsk::fromSupport("10.0.0.3", request.req));
    EXPECT_EQ(claimed, c.moves ? fresh : nullptr);
    EXPECT_EQ(reg.copy(*old).State, "found");
    EXPECT_EQ(reg.busy(), c.moves);
    // While it runs, the record is not replaced.
    EXPECT_EQ(reg.replaceUnlessBusy(reg.make("10.0.0.3", 5555)), !c.moves);
  }
}

// Request numbers are the registry's, not a record's: a request of an earlier record never
// passes for one of the record that replaced it.
TEST(Registry, RequestNumbersAreNeverReused) {
  Registry reg;
  auto first = reg.make("10.0.0.4", 5555);
  reg.replace(first);
  SupportClaim a = reg.claimForSupport("10.0.0.4");
  ASSERT_NE(a.speaker, nullptr);
  first->update([](SpeakerFields& s) { s.CiSt = "error"; });  // ended: stays with the old record
  reg.replace(reg.make("10.0.0.4", 5555));
  SupportClaim b = reg.claimForSupport("10.0.0.4");
  ASSERT_NE(b.speaker, nullptr);
  EXPECT_NE(b.req, a.req);
  EXPECT_EQ(reg.requestRecord("10.0.0.4", a.req), nullptr);
  EXPECT_EQ(reg.requestRecord("10.0.0.4", b.req), b.speaker);
  EXPECT_EQ(reg.claimForInstall(InstallAsk::fromSupport("10.0.0.4", a.req)), nullptr);
}

TEST(Registry, ProbeClaimInsertsOnceAndLeavesBusyRecordsAlone) {
  Registry reg;
  ProbeClaim first = reg.claimForProbe("10.0.0.2", 30010, 100);
  ASSERT_NE(first.speaker, nullptr);
  EXPECT_EQ(first.previous, "");
  EXPECT_EQ(reg.copy(*first.speaker).Pct, -1);
  first.speaker->set([](SpeakerFields& s) { s.State = "done"; });

  ProbeClaim again = reg.claimForProbe("10.0.0.2", 5555, 200);
  EXPECT_EQ(again.speaker, first.speaker);
  EXPECT_EQ(again.previous, "done");
  SpeakerFields f = reg.copy(*again.speaker);
  EXPECT_EQ(f.Port, 5555);
  EXPECT_EQ(f.Seen, 200);

  again.speaker->set([](SpeakerFields& s) { s.State = "busy"; });
  EXPECT_EQ(reg.claimForProbe("10.0.0.2", 30010, 300).speaker, nullptr);
  f = reg.copy(*first.speaker);
  EXPECT_EQ(f.Port, 5555);
  EXPECT_EQ(f.Seen, 200);
}

}  // namespace
}  // namespace tolvex
