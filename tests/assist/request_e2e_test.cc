// Support requests through a running program: an App serving on loopback with short poll
// intervals, simulated speakers on 127.0.0.x, and the test support server in front of the test
// release server (one base URL serves both, as -base gives one). Each test drives the request
// from the support server's side and checks what the program sent, the state document and what
// happened on the speaker.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "app/app.h"
#include "pack_folder.h"
#include "pack_server.h"
#include "speaker-sim/sim.h"
#include "support/files.h"
#include "support/process.h"
#include "support/running_app.h"
#include "support_server.h"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using supportserver::PollReply;
using supportserver::SupportServer;
using tolvex::testing::waitFor;

constexpr const char* kApp = "vn.velorin.karaoke";

// Lines of the default setup script: two marker lines for the support server, a step, plain
// output and the end.
const std::string kStepLine =
    "@STEP T\xe1\xba\xaft \xe1\xbb\xa9ng d\xe1\xbb\xa5ng Trung Qu\xe1\xbb\x91"
    "c";  // "@STEP Tắt ứng dụng Trung Quốc"
const std::string kNoteLine = "@NOTE xin ch\xc3\xa0o & <b>";

// A setup script that prints `lines` (each echoed in single quotes) and, when `waitForGo`, waits
// for the test's "go" file in the speaker's "/" before "@DONE".
std::string script(const std::vector<std::string>& lines, bool waitForGo = false) {
  std::string s = "#!/bin/sh\n";
  for (const auto& l : lines) s += "echo '" + l + "'\n";
  if (waitForGo) {
    s += "i=0; while [ ! -f go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
  }
  s += "echo plain output\necho '@DONE'\n";
  return s;
}

std::string defaultScript(bool waitForGo = false) {
  return script({kNoteLine, kStepLine}, waitForGo);
}

class AssistE2E : public ::testing::Test {
 protected:
  void SetUp() override { work_ = fs::path(tolvex::testing::tempDir("assist-e2e")); }

  void TearDown() override {
    stopApp();
    sims_.clear();
    support_.reset();
    if (pack_) pack_->stop();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // The release pack with one package the simulated speakers lack, one configuration file and
  // `setup` as the setup script, served behind the support server.
  void serve(const std::string& setup = defaultScript()) {
    packserver::PackSpec layout;
    layout.ver = "7.1";
    fs::path apk = work_ / "karaoke.apk";
    EXPECT_TRUE(sim::writePackageFile(apk, {kApp, 130, "1.3.0", "velorin", 0}, 200000));
    layout.apks.push_back(
        {kApp, "Karaoke", 130, "1.3.0", 0, {"karaoke.apk", testing::readAll(apk), ""}});
    layout.files.push_back({"a.conf", "alpha=1\n", "a.conf"});
    layout.script = packserver::FileSpec{"install.sh", setup, ""};
    packserver::writePackFolder(work_ / "pack", layout);
    pack_ = std::make_unique<packserver::PackServer>(work_ / "pack");
    ASSERT_TRUE(pack_->ok());
    support_ = std::make_unique<SupportServer>(std::nullopt, 0, pack_->base());
    ASSERT_TRUE(support_->ok());
  }

  static AssistTimings shortAssist() {
    AssistTimings t;
    t.exchangeLimit = 3s;
    t.pollInterval = 40ms;
    t.shellAuthWait = 300ms;
    return t;
  }

  // Starts the program with the support server as its one base URL, or with `bases`.
  void startApp(AssistTimings assist = shortAssist(), std::vector<std::string> bases = {}) {
    AppEnv env = testing::appEnv(work_ / "home", out_);
    env.err = &out_;
    testing::shortenInstallWaits(env);
    env.installTimings.scriptIdle = 20s;
    env.packTimings.retryPauseStep = 10ms;
    env.packTimings.idleLimit = 10s;
    env.discoveryTimings.dial = 3s;
    env.assistTimings = assist;
    env.serverBasesForTest = bases;
    std::vector<std::string> args = {"-nobrowser"};
    if (bases.empty()) args.insert(args.end(), {"-base", support_->base()});
    ASSERT_EQ(app_.start(env, args), std::nullopt);
  }

  void stopApp() { app_.stop(); }

  // A simulated speaker on its own loopback address, added to the program and found.
  std::string addSpeaker(const std::function<void(sim::SimOptions&)>& tune = {}) {
    sim::SimOptions o;
    o.listenHost = "127.0.0." + std::to_string(40 + sims_.size());
    o.root = work_ / ("speaker-" + std::to_string(sims_.size()));
    o.identity.serial = "SIM" + std::to_string(sims_.size());
    o.identity.model = "VK-S1";
    if (tune) tune(o);
    simOptions_.push_back(o);
    sims_.push_back(std::make_unique<sim::SpeakerSim>(o));
    EXPECT_TRUE(sims_.back()->start().has_value());
    std::string ip = o.listenHost;
    EXPECT_EQ(post("/api/add?ip=" + sims_.back()->address()), "ok");
    EXPECT_TRUE(waitFor([&] { return field(ip, "state") == "found"; }, 30s)) << record(ip);
    return ip;
  }

  // The body of a POST to the program, or "no answer".
  std::string post(const std::string& path) { return testing::textOf(app_.post(path)); }

  json record(const std::string& ip) {
    auto r = app_.get("/api/state");
    if (!r || r->status != 200) return nullptr;
    json doc = json::parse(r->body);
    for (auto& s : doc["speakers"]) {
      if (s["ip"] == ip) return s;
    }
    return nullptr;
  }

  json field(const std::string& ip, const char* key) {
    json rec = record(ip);
    return rec.is_null() ? json() : rec[key];
  }

  bool waitField(const std::string& ip, const char* key, const json& want,
                 std::chrono::milliseconds limit = 20s) {
    bool ok = waitFor([&] { return field(ip, key) == want; }, limit);
    EXPECT_TRUE(ok) << key << " never became " << want << ": " << record(ip);
    return ok;
  }

  // Asks for a request and waits until the server has filed it; returns its code.
  std::string askUs(const std::string& ip) {
    EXPECT_EQ(post("/api/ci?ip=" + ip), "ok");
    std::string code;
    EXPECT_TRUE(waitFor(
        [&] {
          json c = field(ip, "ciCode");
          if (c.is_string()) code = c;
          return !code.empty();
        },
        10s))
        << record(ip);
    return code;
  }

  // Queues `r` for the request's next poll, followed by a reply held back `hold` (same "st");
  // returns once that held poll has arrived, that is once the program has handled `r` whole.
  void reply(const std::string& code, PollReply r, std::chrono::milliseconds hold = 400ms) {
    size_t before = polls(code);
    PollReply barrier{.st = r.st, .delay = hold};
    support_->pushPollReply(std::move(r), code);
    support_->pushPollReply(barrier, code);
    EXPECT_TRUE(support_->waitFor([&] { return polls(code) >= before + 2; }, 10s));
  }

  // Waits until the request's polls have stopped (none for ten poll intervals).
  bool waitQuiet(const std::string& code, std::chrono::milliseconds limit = 20s) {
    return support_->waitFor(
        [&] {
          auto t = support_->ticket(code);
          return t && std::chrono::steady_clock::now() - t->lastPoll > 400ms;
        },
        limit);
  }

  size_t polls(const std::string& code) {
    auto t = support_->ticket(code);
    return t ? static_cast<size_t>(t->polls) : 0;
  }

  // The requests to `path` that belong to the request `code`.
  std::vector<supportserver::SeenRequest> sent(const std::string& path, const std::string& code) {
    std::vector<supportserver::SeenRequest> out;
    for (auto& r : support_->requests(path)) {
      std::string c = r.json.is_object() ? r.json.value("c", "") : r.params["c"];
      if (c == code) out.push_back(r);
    }
    return out;
  }

  std::vector<std::string> logTexts(const std::string& code) {
    std::vector<std::string> out;
    for (auto& r : sent("/ci/log", code)) out.push_back(r.json.value("text", ""));
    return out;
  }

  sim::SpeakerSim& sim(size_t i = 0) { return *sims_.at(i); }

  // Switches speaker `i` off and the user adds it again by its address, which now answers
  // nothing: the program puts a fresh "closed" record in place of the speaker's record.
  void switchOffAndReAdd(size_t i = 0) {
    std::string address = sim(i).address();
    sim(i).stop();
    ASSERT_EQ(post("/api/add?ip=" + address), "ok");
    ASSERT_TRUE(waitField(simOptions_.at(i).listenHost, "state", "closed"));
  }

  // Switches speaker `i` on again (the same address, files and identity), and the user adds it
  // once more: the program finds it on its port.
  void switchOnAndReAdd(size_t i = 0) {
    sim::SimOptions o = simOptions_.at(i);
    o.port = sim(i).port();
    sims_.at(i) = std::make_unique<sim::SpeakerSim>(o);
    ASSERT_TRUE(sims_.at(i)->start().has_value());
    ASSERT_EQ(post("/api/add?ip=" + sim(i).address()), "ok");
    ASSERT_TRUE(waitField(o.listenHost, "state", "found"));
  }

  static int pmInstalls(const sim::SimStats& st) {
    return static_cast<int>(
        std::count_if(st.commands.begin(), st.commands.end(),
                      [](const auto& c) { return c.starts_with("pm install"); }));
  }

  // Lets a setup script waiting for "go" go on.
  void releaseScript(size_t i = 0) {
    auto p = sim(i).hostPath("/go");
    ASSERT_TRUE(p);
    testing::writeAll(*p, "1");
  }

  fs::path work_;
  std::ostringstream out_;
  std::unique_ptr<packserver::PackServer> pack_;
  std::unique_ptr<SupportServer> support_;
  std::vector<std::unique_ptr<sim::SpeakerSim>> sims_;
  std::vector<sim::SimOptions> simOptions_;
  testing::RunningApp app_;
};

TEST_F(AssistE2E, FilesTheRequestWithTheSpeakersFieldsAndRefusesASecondOne) {
  serve();
  startApp();
  std::string ip = addSpeaker();
  EXPECT_EQ(post("/api/ci?ip=10.9.9.9"), "busy\n");
  // The filing names the pack of the manifest that the program fetches at start.
  ASSERT_TRUE(waitFor(
      [&] {
        auto r = app_.get("/api/state");
        return r && json::parse(r->body)["pack"].value("ver", "") == "7.1";
      },
      20s));

  // A slow filing: while it runs the request is "new" and a second one is refused.
  support_->pushNewReply({.code = "482 913", .token = "tk", .st = "wait", .delay = 500ms});
  EXPECT_EQ(post("/api/ci?ip=" + ip), "ok");
  EXPECT_EQ(field(ip, "ciSt"), "new");
  EXPECT_EQ(field(ip, "ciCode"), "");
  EXPECT_EQ(post("/api/ci?ip=" + ip), "busy\n");
  waitField(ip, "ciSt", "wait");
  EXPECT_EQ(field(ip, "ciCode"), "482 913");
  EXPECT_EQ(post("/api/ci?ip=" + ip), "busy\n");  // open ("wait") with a code

  auto filed = support_->requests("/ci/new");
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].contentType, "application/json");
  EXPECT_EQ(filed[0].json, (json{{"client", "pc"},
                                 {"cver", "1.1.3"},
                                 {"model", "VK-S1"},
                                 {"ip", ip},
                                 {"serial", "SIM0"},
                                 {"mac", "02:1a:11:f0:00:01"},
                                 {"android", "19"},
                                 {"pack", "7.1"}}));
  // Polls follow, every one with the code and token.
  ASSERT_TRUE(support_->waitFor([&] { return polls("482 913") >= 2; }, 5s));
  auto poll = support_->requests("/ci/poll").front();
  EXPECT_EQ(poll.params["c"], "482 913");
  EXPECT_EQ(poll.params["t"], "tk");
  EXPECT_EQ(poll.query, "c=482%20913&t=tk");
}

TEST_F(AssistE2E, AFailedFilingEndsAtOnceAndMayBeAskedAgain) {
  serve();
  startApp();
  std::string ip = addSpeaker();
  struct Case {
    supportserver::NewReply reply;
    std::string ciErr;
  };
  const Case cases[] = {
      {{.status = 500, .body = R"({"error":"x"})"}, "x 500 Internal Server Error"},
      {{.status = 503, .body = ""}, "503 Service Unavailable"},
      {{.body = R"({"t":"tk","st":"wait"})"}, ""},
      {{.body = R"({"c":"","t":"tk"})"}, ""},
      // A code or token that could not go back to the server as it came, and a reply too long
      // for any filing answer.
      {{.code = std::string(257, '7')}, "reply.c: longer than 256 bytes"},
      {{.token = "tk\r\nX-Injected: 1"}, "reply.t: holds a control character"},
      {{.body = R"({"c":"1","t":"2","pad":")" + std::string(70000, 'p') + R"("})"},
       "reply larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ciErr);
    support_->pushNewReply(c.reply);
    size_t filed = support_->count("/ci/new");
    ASSERT_EQ(post("/api/ci?ip=" + ip), "ok");
    ASSERT_TRUE(waitFor([&] { return field(ip, "ciSt") == "error"; }, 5s)) << record(ip);
    EXPECT_EQ(field(ip, "ciErr"), c.ciErr);
    EXPECT_EQ(field(ip, "ciCode"), "");
    EXPECT_EQ(support_->count("/ci/new"), filed + 1);
  }
  // Nothing polls: a filed request now is the first to be polled.
  std::string code = askUs(ip);
  EXPECT_EQ(field(ip, "ciErr"), "");
  ASSERT_TRUE(support_->waitFor([&] { return polls(code) >= 1; }, 5s));
  EXPECT_EQ(support_->count("/ci/poll"), static_cast<size_t>(polls(code)));
}

TEST_F(AssistE2E, FilingMovesOnOnlyWhenABaseDoesNotAnswer) {
  serve();
  SupportServer second;
  SupportServer dead;
  std::string deadBase = dead.base();
  dead.stop();
  // The first base is down: the request is filed at the second, but polls go to the first only.
  startApp(shortAssist(), {deadBase, second.base()});
  std::string ip = "10.1.2.3";
  auto sp = app_->registry().make(ip, 30010);
  sp->update([&](SpeakerFields& s) { s.State = "found"; });
  app_->registry().replace(sp);
  EXPECT_EQ(post("/api/ci?ip=" + ip), "ok");
  ASSERT_TRUE(waitField(ip, "ciSt", "wait"));
  EXPECT_EQ(second.count("/ci/new"), 1u);
  EXPECT_FALSE(waitFor([&] { return second.count("/ci/poll") > 0; }, 300ms));
  stopApp();

  // The first base answers with an error: that is final, the second is not asked.
  startApp(shortAssist(), {support_->base(), second.base()});
  sp = app_->registry().make(ip, 30010);
  sp->update([&](SpeakerFields& s) { s.State = "found"; });
  app_->registry().replace(sp);
  support_->pushNewReply({.status = 500, .body = R"({"error":"x"})"});
  EXPECT_EQ(post("/api/ci?ip=" + ip), "ok");
  ASSERT_TRUE(waitField(ip, "ciSt", "error"));
  EXPECT_EQ(field(ip, "ciErr"), "x 500 Internal Server Error");
  EXPECT_EQ(second.count("/ci/new"), 1u);
}

TEST_F(AssistE2E, GoStartsTheInstallAndItsProgressReachesTheServer) {
  serve();
  startApp();
  std::string ip = addSpeaker();
  std::string code = askUs(ip);
  EXPECT_EQ(field(ip, "ciSt"), "wait");

  // "go" as the state. Every reply from then on carries its number as "msg": the running
  // phase shows it, the closing watch does not look at it.
  support_->pushPollReply({.st = "go", .msg = "0"}, code);
  for (int i = 1; i <= 400; ++i) {
    support_->pushPollReply({.st = "run", .msg = std::to_string(i)}, code);
  }
  waitField(ip, "state", "done", 30s);
  EXPECT_EQ(sim().packages().size(), 1u);
  EXPECT_EQ(sim().stats().reboots, 1);  // the request's install always restarts the speaker
  ASSERT_TRUE(waitField(ip, "ciSt", "done"));

  // The progress records, in order, each with the speaker's step at the time.
  auto logs = sent("/ci/log", code);
  std::vector<std::string> texts = logTexts(code);
  const std::vector<std::string> want = {
      "Chuẩn bị gói",
      "Tải từ máy chủ Karaoke 0%",
      "Tải từ máy chủ",
      "Kết nối loa",
      "Đọc thông tin loa",
      "Cài Karaoke 1.3.0",
      "Chép vào loa Karaoke 1.3.0 0%",
      "Loa đang cài app Karaoke 1.3.0",
      "Chép tệp cấu hình",
      "Thiết lập loa",
      kNoteLine,
      kStepLine,
      "Thiết lập loa · disable",
      "@DONE",
      "Khởi động lại loa",
  };
  size_t at = 0;
  for (const auto& w : want) {
    auto it = std::find(texts.begin() + at, texts.end(), w);
    ASSERT_NE(it, texts.end()) << "no \"" << w << "\" after record " << at << " in:\n"
                               << json(texts).dump(1);
    at = static_cast<size_t>(it - texts.begin()) + 1;
  }
  for (const auto& r : logs) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.json["t"], support_->ticket(code)->token);
    std::string step = r.json["step"];
    bool hasPct = r.json.contains("pct");
    EXPECT_EQ(hasPct, r.json["text"].get<std::string>().ends_with("%") &&
                          !r.json["text"].get<std::string>().starts_with("@"));
    if (hasPct) {
      EXPECT_GE(r.json["pct"].get<int>(), 0);
    }
  }
  // Percentages alone do not pass the throttle: one record per file copied.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Tải từ máy chủ Karaoke 0%"), 1);
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.starts_with("Chép vào loa"); }),
            1);

  // The end report comes after the last progress record.
  auto ends = sent("/ci/end", code);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].json, (json{{"c", code}, {"t", support_->ticket(code)->token}, {"ok", true}}));
  EXPECT_GE(ends[0].at, logs.back().at);
  auto all = support_->requests();
  auto endAt = std::find_if(all.begin(), all.end(), [](auto& r) { return r.path == "/ci/end"; });
  EXPECT_TRUE(std::none_of(endAt, all.end(), [](auto& r) { return r.path == "/ci/log"; }));

  // The closing watch: the last reply the running phase took (the one whose cycle saw the
  // install ended) is followed by exactly 40 polls.
  ASSERT_TRUE(waitQuiet(code));
  std::string last = field(ip, "ciMsg");
  auto pollsSeen = sent("/ci/poll", code);
  auto it = std::find_if(pollsSeen.begin(), pollsSeen.end(), [&](auto& p) {
    return json::parse(p.answer, nullptr, false).value("msg", "-") == last;
  });
  ASSERT_NE(it, pollsSeen.end()) << last;
  EXPECT_EQ(pollsSeen.end() - it - 1, 40);
  EXPECT_EQ(field(ip, "ciSt"), "done");
  EXPECT_EQ(post("/api/ci?ip=" + ip), "ok");  // a closed request: a new one may be asked
}

TEST_F(AssistE2E, AGoCommandInTheClosingWatchStartsAnotherInstall) {
  serve(defaultScript(/*waitForGo=*/true));
  AssistTimings t = shortAssist();
  t.closingPolls = 400;  // time enough for the test's "go" on a busy machine
  startApp(t);
  std::string ip = addSpeaker();
  std::string code = askUs(ip);

  // "go" from the console: a command, and "st" "go" until the install shows progress.
  support_->go(code);
  ASSERT_TRUE(waitField(ip, "state", "busy"));
  ASSERT_TRUE(waitField(ip, "ciSt", "run"));
  releaseScript();
  ASSERT_TRUE(waitField(ip, "state", "done", 30s));
  ASSERT_TRUE(waitField(ip, "ciSt", "done"));
  ASSERT_TRUE(support_->waitFor([&] { return sent("/ci/end", code).size() == 1; }, 5s));
  int64_t firstStart = field(ip, "start");

  support_->go(code);
  ASSERT_TRUE(support_->waitFor([&] { return sent("/ci/end", code).size() == 2; }, 30s));
  EXPECT_EQ(sent("/ci/end", code)[1].json["ok"], true);
  EXPECT_EQ(sim().stats().reboots, 2);
  EXPECT_GE(field(ip, "start").get<int64_t>(), firstStart);
  waitField(ip, "ciSt", "done");  // set once the end report has gone out
}

// A second install within one request (a "go" in the closing watch) goes in the same way as the
// page's: its start is one change, so the staff's first line of it is the pack's and not the end
// of the install before; and it opens a log section of its own, so each install's end stays in
// the log however much either prints.
TEST_F(AssistE2E, ASecondInstallOfARequestStartsAfreshInALogSectionOfItsOwn) {
  // More lines than a log section keeps (256 KiB at each end) at every install.
  serve(
      "#!/bin/sh\n"
      "i=0; while [ $i -lt 6000 ]; do echo \"line $i "
      ".........................................................................................."
      "\"; "
      "i=$((i+1)); done\n"
      "echo '@DONE'\n");
  AssistTimings t = shortAssist();
  t.closingPolls = 400;  // time enough for the test's second "go" on a busy machine
  startApp(t);
  std::string ip = addSpeaker();
  std::string code = askUs(ip);

  support_->go(code);
  ASSERT_TRUE(support_->waitFor([&] { return sent("/ci/end", code).size() == 1; }, 30s));
  ASSERT_TRUE(waitField(ip, "ciSt", "done"));
  const auto firstEnd = sent("/ci/end", code)[0].at;
  support_->go(code);
  ASSERT_TRUE(support_->waitFor([&] { return sent("/ci/end", code).size() == 2; }, 30s));
  EXPECT_EQ(sent("/ci/end", code)[1].json["ok"], true);
  ASSERT_TRUE(waitField(ip, "ciSt", "done"));

  std::vector<json> second;
  for (const auto& r : sent("/ci/log", code)) {
    EXPECT_NE(r.json["step"], "done") << r.body;
    if (r.at > firstEnd) second.push_back(r.json);
  }
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front()["text"], "Chuẩn bị gói");
  EXPECT_EQ(second.front()["step"], "pack");

  auto log = app_.get("/api/log?ip=" + ip);
  ASSERT_TRUE(log);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = log->body.find(what); at != std::string::npos;
         at = log->body.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count(" left out --\n"), 2u) << "one bounded section per install";
  EXPECT_EQ(count(" PASS\n"), 2u) << "the end of each install is kept";
  EXPECT_EQ(count(" line 5999 "), 2u);
}

TEST_F(AssistE2E, MessagesAndShellCommands) {
  serve();
  AssistTimings t = shortAssist();
  t.shellAuthWait = 3s;  // longer than the install's and the probe's waits for the user
  startApp(t);
  std::string ip = addSpeaker();
  std::string code = askUs(ip);

  reply(code, {.st = "wait", .cmds = {{.id = "m1", .type = "msg", .text = "from a command"}}});
  EXPECT_EQ(field(ip, "ciMsg"), "from a command");
  reply(code,
        {.st = "wait",
         .cmds = {{.id = "m2", .type = "msg", .text = "command"}, {.id = "x", .type = "dance"}},
         .msg = "the field wins"});
  EXPECT_EQ(field(ip, "ciMsg"), "the field wins");
  EXPECT_EQ(field(ip, "ciSt"), "wait");

  auto big = sim().hostPath("/sdcard/big.txt");
  ASSERT_TRUE(big);
  std::string text;
  for (int i = 0; i < 500; ++i) text += fmt::format("line {:04}\n", i);  // 5000 bytes
  testing::writeAll(*big, text);
  auto shellId = support_->shell(code, "getprop ro.product.model");
  auto bigId = support_->shell(code, "cat /sdcard/big.txt");
  ASSERT_TRUE(support_->waitFor(
      [&] {
        auto t = support_->ticket(code);
        return t->shells.size() == 2 && t->shells[0].output && t->shells[1].output;
      },
      10s));
  auto outs = sent("/ci/out", code);
  ASSERT_EQ(outs.size(), 2u);
  std::map<std::string, std::string> byId;
  for (auto& o : outs) byId[o.json["id"]] = o.json["text"];
  EXPECT_EQ(byId[*shellId], "VK-S1\n");
  EXPECT_EQ(byId[*bigId], text.substr(0, 4000));
  EXPECT_EQ(field(ip, "state"), "found");  // shell commands start no install

  // The speaker now asks its user about this PC's key, who allows it after a while: a shell
  // command waits for that with its own key wait.
  sim().setAuth(sim::AuthMode::delay, 1s);
  auto asked = support_->shell(code, "getprop ro.product.model");
  ASSERT_TRUE(
      support_->waitFor([&] { return support_->ticket(code)->shells[2].output.has_value(); }, 10s));
  EXPECT_EQ(support_->ticket(code)->shells[2].id, *asked);
  EXPECT_EQ(*support_->ticket(code)->shells[2].output, "VK-S1\n");

  // A speaker that cannot be reached: the output is the error alone.
  sim().stop();
  auto lost = support_->shell(code, "ls");
  ASSERT_TRUE(
      support_->waitFor([&] { return support_->ticket(code)->shells[3].output.has_value(); }, 10s));
  std::string out = *support_->ticket(code)->shells[3].output;
  EXPECT_TRUE(out.starts_with("\nERROR: ")) << out;
  EXPECT_GT(out.size(), 8u);
  EXPECT_EQ(support_->ticket(code)->shells[3].id, *lost);
}

// A request's shell commands run one at a time, in the order they came, on one connection; 16
// wait behind the one that runs and the rest are refused, each refusal an output the staff see.
// A command whose id came before is neither run nor answered again.
TEST_F(AssistE2E, ShellCommandsWaitTheirTurnOnOneConnectionAndTheRestAreRefused) {
  serve();
  startApp();
  std::string ip = addSpeaker();
  std::string code = askUs(ip);
  sim().resetStats();
  support_->pushPollReply(
      {.st = "wait", .cmds = {{.id = "s0", .type = "shell", .cmd = "sleep 2; echo 0"}}}, code);
  ASSERT_TRUE(sim().waitFor([](const sim::SimStats& st) { return !st.commands.empty(); }, 10s));

  PollReply batch{.st = "wait"};
  for (int i = 1; i < 40; ++i) {
    batch.cmds.push_back(
        {.id = fmt::format("s{}", i), .type = "shell", .cmd = fmt::format("echo {}", i)});
  }
  batch.cmds.push_back({.id = "s0", .type = "shell", .cmd = "echo again"});
  batch.cmds.push_back({.id = "s5", .type = "shell", .cmd = "echo again"});
  reply(code, batch);
  ASSERT_TRUE(support_->waitFor([&] { return sent("/ci/out", code).size() >= 40; }, 30s))
      << sent("/ci/out", code).size();
  reply(code, {.st = "wait", .cmds = {{.id = "s3", .type = "shell", .cmd = "echo again"}}});

  const std::string refusal =
      "\nERROR: refused: 16 shell commands already wait; send it again once they have answered";
  std::map<std::string, std::vector<std::string>> byId;
  std::vector<std::string> ranOrder;
  for (const auto& o : sent("/ci/out", code)) {
    byId[o.json["id"]].push_back(o.json["text"]);
    if (o.json["text"] != refusal) ranOrder.push_back(o.json["id"]);
  }
  std::vector<std::string> wantOrder, wantCommands = {"sleep 2; echo 0"};
  for (int i = 0; i < 40; ++i) {
    std::string id = fmt::format("s{}", i);
    SCOPED_TRACE(id);
    ASSERT_EQ(byId[id].size(), 1u) << "answered once";
    EXPECT_EQ(byId[id][0], i <= 16 ? fmt::format("{}\n", i) : refusal);
    if (i <= 16) wantOrder.push_back(id);
    if (i >= 1 && i <= 16) wantCommands.push_back(fmt::format("echo {}", i));
  }
  EXPECT_EQ(byId.size(), 40u);
  EXPECT_EQ(ranOrder, wantOrder);
  EXPECT_EQ(sim().stats().commands, wantCommands);
  EXPECT_EQ(sim().stats().connectionsAccepted, 1);
}

// A command that prints without end: the program keeps 4000 bytes of it, stops reading and
// closes the stream, and the same connection runs the next command.
TEST_F(AssistE2E, AShellCommandsOutputIsReadNoFurtherThanWhatIsSent) {
  serve();
  startApp();
  std::string ip = addSpeaker();
  std::string code = askUs(ip);
  sim().setFaults({{"flood", sim::FaultAction::flood, -1}});
  sim().resetStats();
  support_->pushPollReply({.st = "wait",
                           .cmds = {{.id = "f", .type = "shell", .cmd = "flood"},
                                    {.id = "n", .type = "shell", .cmd = "echo next"}}},
                          code);
  ASSERT_TRUE(support_->waitFor([&] { return sent("/ci/out", code).size() == 2; }, 30s));
  auto outs = sent("/ci/out", code);
  EXPECT_EQ(outs[0].json["id"], "f");
  std::string flood = outs[0].json["text"];
  EXPECT_EQ(flood.size(), 4000u);
  EXPECT_TRUE(flood.starts_with("flood line 000000 abcdefghijklmnopqrstuvwxyz0123456789\n"))
      << flood.substr(0, 80);
  EXPECT_EQ(outs[1].json["id"], "n");
  EXPECT_EQ(outs[1].json["text"], "next\n");
  EXPECT_EQ(sim().stats().connectionsAccepted, 1);
}

TEST_F(AssistE2E, CancelWhileWaitingEndsTheRequestAndStartsNothing) {
  serve(defaultScript(/*waitForGo=*/true));
  startApp();
  std::string ip = addSpeaker();
  std::string code = askUs(ip);

  // "go" and "cancel" in one reply: nothing starts, and the request ends.
  support_->pushPollReply({.st = "go", .cmds = {{.id = "c", .type = "cancel"}}}, code);
  ASSERT_TRUE(waitField(ip, "ciSt", "cancel"));
  size_t n = polls(code);
  EXPECT_FALSE(waitFor([&] { return polls(code) > n; }, 300ms));
  EXPECT_EQ(field(ip, "state"), "found");
  EXPECT_EQ(sim().stats().reboots, 0);

  // The cancel does not reach an install that the user starts afterwards; while that install
  // runs, no request is accepted.
  EXPECT_EQ(post("/api/install?ip=" + ip + "&reboot=0"), "ok");
  EXPECT_EQ(post("/api/ci?ip=" + ip), "busy\n");
  releaseScript();
  ASSERT_TRUE(waitField(ip, "state", "done", 30s));
  EXPECT_EQ(field(ip, "ciSt"), "");
  EXPECT_EQ(field(ip, "ciCode"), "");
}

TEST_F(AssistE2E, CancelDuringTheInstallEndsItWithCancel) {
  serve();
  // The package download is held back, so the cancel arrives while the install waits for it.
  pack_->pushFault("/files/karaoke.apk", {.delay = 1500ms});
  startApp();
  std::string ip = addSpeaker();
  std::string code = askUs(ip);
  support_->go(code);
  ASSERT_TRUE(waitField(ip, "step", "download"));
  support_->cancel(code);
  ASSERT_TRUE(waitField(ip, "ciSt", "cancel"));
  ASSERT_TRUE(waitField(ip, "state", "fail", 30s));  // the wait for the download ends with it
  EXPECT_EQ(field(ip, "err"), "cancel");
  EXPECT_EQ(field(ip, "errArg"), "");
  ASSERT_TRUE(support_->waitFor([&] { return sent("/ci/end", code).size() == 1; }, 5s));
  auto end = sent("/ci/end", code)[0].json;
  EXPECT_EQ(
      end,
      (json{{"c", code}, {"t", support_->ticket(code)->token}, {"ok", false}, {"err", "cancel"}}));
  EXPECT_EQ(field(ip, "ciSt"), "cancel");
  EXPECT_TRUE(sim().packages().empty());
}

TEST_F(AssistE2E, AnExpiredRequestLetsItsInstallFinishAndReport) {
  serve(defaultScript(/*waitForGo=*/true));
  startApp();
  std::string ip = addSpeaker();
  std::string code = askUs(ip);
  // A "go" command alone (the state stays "wait") starts the install.
  support_->pushPollReply({.st = "wait", .cmds = {{.id = "g", .type = "go"}}}, code);
  ASSERT_TRUE(waitField(ip, "step", "setup", 30s));
  EXPECT_EQ(field(ip, "state"), "busy");

  // A "gone" that comes too late is no response: the install and the polls go on.
  reply(code, {.st = "wait", .gone = true, .delay = shortAssist().exchangeLimit + 1s});
  EXPECT_EQ(field(ip, "ciSt"), "wait");
  EXPECT_EQ(field(ip, "state"), "busy");
  support_->expire(code);
  ASSERT_TRUE(waitField(ip, "ciSt", "gone"));
  size_t n = polls(code);
  releaseScript();
  ASSERT_TRUE(waitField(ip, "state", "done", 30s));
  ASSERT_TRUE(waitField(ip, "ciSt", "done"));
  ASSERT_EQ(sent("/ci/end", code).size(), 1u);
  EXPECT_EQ(sent("/ci/end", code)[0].json["ok"], true);
  EXPECT_EQ(polls(code), n);  // polling ended with "gone"
}

TEST_F(AssistE2E, TheUsersOwnInstallDuringARequest) {
  serve(defaultScript(/*waitForGo=*/true));
  startApp();
  std::string ip = addSpeaker();
  std::string code = askUs(ip);

  // Started from the page while the request waits: reported under the request's code, and a
  // "go" meanwhile starts nothing.
  EXPECT_EQ(post("/api/install?ip=" + ip + "&reboot=0"), "ok");
  EXPECT_EQ(field(ip, "ciCode"), code);
  ASSERT_TRUE(waitField(ip, "step", "setup", 30s));
  support_->pushPollReply({.st = "go"}, code);
  reply(code, {.st = "go"});
  EXPECT_EQ(field(ip, "ciSt"), "go");
  releaseScript();
  ASSERT_TRUE(waitField(ip, "state", "done", 30s));
  EXPECT_EQ(sim().stats().reboots, 0);
  EXPECT_TRUE(sent("/ci/end", code).empty());  // not the request's install
  auto texts = logTexts(code);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Thiết lập loa"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), kStepLine), texts.end());

  // The same "go" after the user's install has ended starts the request's install.
  fs::remove(*sim().hostPath("/go"));
  support_->pushPollReply({.st = "go"}, code);
  ASSERT_TRUE(waitField(ip, "state", "busy"));
  ASSERT_TRUE(waitField(ip, "step", "setup", 30s));
  releaseScript();
  ASSERT_TRUE(support_->waitFor([&] { return sent("/ci/end", code).size() == 1; }, 30s));
  ASSERT_TRUE(waitField(ip, "ciSt", "done"));
  EXPECT_EQ(sim().stats().reboots, 1);

  // A closed request's code does not carry over to the next install from the page. (Once the
  // request has ended: until its task has seen its install end, any "busy" looks like its own.)
  ASSERT_TRUE(waitQuiet(code));
  EXPECT_EQ(post("/api/install?ip=" + ip + "&reboot=0"), "ok");
  EXPECT_EQ(field(ip, "ciCode"), "");
  EXPECT_EQ(field(ip, "ciSt"), "");
  size_t logs = sent("/ci/log", code).size();
  releaseScript();
  ASSERT_TRUE(waitField(ip, "state", "done", 30s));
  EXPECT_EQ(sent("/ci/log", code).size(), logs);
}

// A finished request's task that is still polling does not take the user's next install for
// its own: its poll, answered only once that install has started, changes none of the fields the
// page shows, and the task polls no more.
TEST_F(AssistE2E, AFinishedRequestsLatePollLeavesTheUsersNextInstallAlone) {
  constexpr auto kLate = 6s;
  serve(defaultScript(/*waitForGo=*/true));
  AssistTimings t = shortAssist();
  t.exchangeLimit = 20s;  // the late answer is still a response
  startApp(t);
  std::string ip = addSpeaker();
  std::string code = askUs(ip);
  support_->pushPollReply({.st = "go"}, code);
  ASSERT_TRUE(waitField(ip, "step", "setup", 30s));  // the request's install, at its script

  // The next poll of the request is answered late, with "go" and a message.
  support_->pushPollReply({.st = "go", .msg = "late", .delay = kLate}, code);
  ASSERT_TRUE(support_->waitFor([&] { return support_->queuedPollReplies(code) == 0; }, 10s));
  auto held = std::chrono::steady_clock::now();
  releaseScript();
  ASSERT_TRUE(waitField(ip, "ciSt", "done", 30s));
  fs::remove(*sim().hostPath("/go"));
  EXPECT_EQ(post("/api/install?ip=" + ip + "&reboot=0"), "ok");
  ASSERT_LT(std::chrono::steady_clock::now() - held, kLate)
      << "the request's install outlasted the late answer: nothing was tried";
  EXPECT_EQ(field(ip, "ciCode"), "");
  EXPECT_EQ(field(ip, "ciSt"), "");

  auto answeredLate = [&] {
    auto polls = sent("/ci/poll", code);
    return std::any_of(polls.begin(), polls.end(),
                       [](auto& p) { return p.answer.find("late") != std::string::npos; });
  };
  ASSERT_TRUE(support_->waitFor(answeredLate, kLate + 10s));
  size_t pollsThen = polls(code);
  ASSERT_TRUE(waitField(ip, "step", "setup", 30s));
  releaseScript();
  ASSERT_TRUE(waitField(ip, "state", "done", 30s));
  EXPECT_EQ(field(ip, "ciCode"), "");
  EXPECT_EQ(field(ip, "ciSt"), "");
  EXPECT_EQ(field(ip, "ciMsg"), "");
  EXPECT_EQ(polls(code), pollsThen) << "the finished request still polls";
  EXPECT_EQ(sent("/ci/end", code).size(), 1u);
}

// A support server that takes the progress lines slower than the speaker makes them holds
// neither the install nor the program: with the forwarder stuck on its first post, the queue
// fills, the lines beyond its room are dropped, and the install goes on to its end, after which
// the program may quit. Once the server answers again, the queued lines go out in order, then a
// line telling how many were dropped, then the end report.
TEST_F(AssistE2E, AFullQueueDropsLinesAndTheInstallGoesOnAtTheSpeakersPace) {
  std::vector<std::string> lines;
  for (int i = 0; i < 520; ++i) lines.push_back("@Q " + std::to_string(i));
  lines.push_back("@STEP Ch\xc3\xa9p c\xe1\xba\xa5u h\xc3\xacnh");  // "@STEP Chép cấu hình": "data"
  serve(script(lines));
  AssistTimings t = shortAssist();
  t.exchangeLimit = 30s;  // a held post is not given up while the test looks
  startApp(t);
  std::string ip = addSpeaker();
  std::string code = askUs(ip);
  support_->holdLog(true);
  support_->go(code);

  ASSERT_TRUE(waitField(ip, "state", "done", 30s)) << "the install waited for the forwarder";
  EXPECT_EQ(app_->ciQueue().size(), kCiQueueRoom);
  EXPECT_EQ(support_->count("/ci/log"), 1u) << "the first post is still held";
  EXPECT_TRUE(sent("/ci/end", code).empty());

  support_->holdLog(false);
  ASSERT_TRUE(support_->waitFor([&] { return sent("/ci/end", code).size() == 1; }, 60s));
  std::vector<std::string> texts = logTexts(code);
  // The first post, and the 500 queued while it was held.
  ASSERT_EQ(texts.size(), kCiQueueRoom + 2) << json(texts).dump(1);
  std::vector<std::string> q;
  for (const auto& text : texts) {
    if (text.starts_with("@Q ")) q.push_back(text);
  }
  ASSERT_FALSE(q.empty());
  ASSERT_LT(q.size(), 520u);
  for (size_t i = 0; i < q.size(); ++i) ASSERT_EQ(q[i], "@Q " + std::to_string(i));
  std::smatch m;
  const std::string last = texts.back();
  ASSERT_TRUE(std::regex_match(last, m, std::regex(R"(\[bỏ qua (\d+) dòng\])"))) << last;
  EXPECT_GE(std::stoul(m[1]), 520 - q.size()) << "every line not sent was counted";
  auto all = support_->requests();
  auto endAt = std::find_if(all.begin(), all.end(), [](auto& r) { return r.path == "/ci/end"; });
  EXPECT_TRUE(std::none_of(endAt, all.end(), [](auto& r) { return r.path == "/ci/log"; }));
  EXPECT_EQ(app_->ciQueue().size(), 0u);
  EXPECT_EQ(post("/api/quit"), "ok");
}

TEST_F(AssistE2E, PollsWithoutAnswerOrThatDoNotDecodeAreSkippedAndTheTokenArrivesIntact) {
  serve();
  AssistTimings t = shortAssist();
  t.exchangeLimit = 1s;
  startApp(t);
  std::string ip = addSpeaker();
  support_->pushNewReply({.code = "c&d e", .token = "a&b c=d+%", .st = "wait"});
  std::string code = askUs(ip);
  ASSERT_EQ(code, "c&d e");
  ASSERT_TRUE(support_->waitFor([&] { return polls(code) >= 1; }, 5s));
  EXPECT_EQ(support_->requests("/ci/poll")[0].params["t"], "a&b c=d+%");

  reply(code, {.st = "wait", .gone = true, .delay = 1500ms});  // no answer within the limit
  EXPECT_EQ(field(ip, "ciSt"), "wait");
  reply(code, {.st = "wait", .status = 200, .body = "not json at all"});
  EXPECT_EQ(field(ip, "ciSt"), "wait");
  reply(code, {.st = "wait", .status = 502, .body = "<html>bad gateway</html>"});
  EXPECT_EQ(field(ip, "ciSt"), "wait");
  // A reply that decodes is applied whatever its status.
  reply(code, {.st = "", .status = 404, .body = R"({"st":"staff busy"})"});
  EXPECT_EQ(field(ip, "ciSt"), "staff busy");
}

TEST_F(AssistE2E, ANewRequestRetiresTheEarlierOnesClosingWatch) {
  serve();
  AssistTimings t = shortAssist();
  t.closingPolls = 400;
  startApp(t);
  std::string ip = addSpeaker();
  std::string first = askUs(ip);
  support_->go(first);
  ASSERT_TRUE(waitField(ip, "ciSt", "done", 30s));

  // A new request is accepted while a reply to the earlier one is on its way, with a shell
  // command, a message and a "go": the retired request acts on none of it.
  support_->pushPollReply({.st = "done",
                           .cmds = {{.id = "s", .type = "shell", .cmd = "getprop"},
                                    {.id = "m", .type = "msg", .text = "late"},
                                    {.id = "g", .type = "go"}},
                           .delay = 1s},
                          first);
  auto lastPoll = [&] {
    auto p = sent("/ci/poll", first);
    return p.empty() ? supportserver::SeenRequest{} : p.back();
  };
  ASSERT_TRUE(support_->waitFor([&] { return lastPoll().answer.empty(); }, 5s));
  std::string second = askUs(ip);
  ASSERT_NE(second, first);
  ASSERT_TRUE(support_->waitFor([&] { return !lastPoll().answer.empty(); }, 5s));
  size_t answered = polls(second);
  ASSERT_TRUE(support_->waitFor([&] { return polls(second) >= answered + 10; }, 5s));
  EXPECT_TRUE(sent("/ci/out", first).empty());
  EXPECT_EQ(field(ip, "ciMsg"), "");
  EXPECT_EQ(field(ip, "state"), "done");
  EXPECT_EQ(sim().stats().reboots, 1);

  size_t n = polls(first);
  support_->message(first, "from the old request");
  support_->go(first);
  ASSERT_TRUE(support_->waitFor([&] { return polls(second) >= 10; }, 5s));
  EXPECT_EQ(polls(first), n);
  EXPECT_EQ(field(ip, "ciMsg"), "");
  EXPECT_EQ(field(ip, "ciCode"), second);
  EXPECT_EQ(field(ip, "state"), "done");
}

TEST_F(AssistE2E, AnInstallsLateEndDoesNotOverwriteANewerRequest) {
  serve();
  pack_->pushFault("/files/karaoke.apk", {.delay = 1500ms});
  AssistTimings t = shortAssist();
  t.exchangeLimit = 30s;  // a held progress post is not given up while the test looks
  startApp(t);
  std::string ip = addSpeaker();
  std::string first = askUs(ip);

  // The progress posts are held, so the install's end report waits for the queue after the
  // cancelled install has ended.
  support_->holdLog(true);
  support_->go(first);
  ASSERT_TRUE(waitField(ip, "step", "download"));
  support_->cancel(first);
  ASSERT_TRUE(waitField(ip, "state", "fail", 30s));
  EXPECT_EQ(field(ip, "ciSt"), "cancel");
  EXPECT_GT(app_->ciQueue().size(), 0u);

  // A new request meanwhile; its polls answer nothing that decodes, so only the program's own
  // writes change its state.
  support_->pushNewReply({.code = "222 222", .st = "wait"});
  for (int i = 0; i < 500; ++i) support_->pushPollReply({.body = "-"}, "222 222");
  std::string second = askUs(ip);
  ASSERT_TRUE(waitField(ip, "ciSt", "wait"));
  EXPECT_TRUE(sent("/ci/end", first).empty());

  support_->holdLog(false);
  ASSERT_TRUE(support_->waitFor([&] { return sent("/ci/end", first).size() == 1; }, 30s));
  EXPECT_EQ(sent("/ci/end", first)[0].json["err"], "cancel");
  size_t n = polls(second);
  ASSERT_TRUE(support_->waitFor([&] { return polls(second) >= n + 5; }, 5s));
  EXPECT_EQ(field(ip, "ciSt"), "wait");
  EXPECT_EQ(field(ip, "ciCode"), second);
  EXPECT_EQ(post("/api/ci?ip=" + ip), "busy\n");
}

// The speaker of an open request is switched off and added again by its address: the fresh
// "closed" record takes the request along, so the page still shows it; once the speaker is back,
// the staff's "go" installs the record the page shows. The user's own install then finds the
// speaker busy: one install runs, not one behind the page's back beside the user's.
TEST_F(AssistE2E, AReAddedSpeakerKeepsItsRequestAndGetsOneInstallAtATime) {
  serve(defaultScript(/*waitForGo=*/true));
  startApp();
  std::string ip = addSpeaker();
  std::string code = askUs(ip);
  switchOffAndReAdd();
  EXPECT_EQ(field(ip, "ciCode"), code);
  EXPECT_EQ(field(ip, "ciSt"), "wait");
  EXPECT_EQ(post("/api/ci?ip=" + ip), "busy\n") << "the request is still open";
  switchOnAndReAdd();
  EXPECT_EQ(field(ip, "ciCode"), code);

  support_->go(code);
  ASSERT_TRUE(sim().waitFor([](const sim::SimStats& st) { return pmInstalls(st) > 0; }, 30s));
  EXPECT_EQ(field(ip, "state"), "busy");
  EXPECT_EQ(post("/api/install?ip=" + ip + "&reboot=0"), "busy\n");
  releaseScript();
  ASSERT_TRUE(waitField(ip, "state", "done", 30s));
  ASSERT_TRUE(waitField(ip, "ciSt", "done"));
  ASSERT_EQ(sent("/ci/end", code).size(), 1u);
  EXPECT_EQ(sent("/ci/end", code)[0].json["ok"], true);
  EXPECT_EQ(pmInstalls(sim().stats()), 1);
  EXPECT_EQ(sim().stats().reboots, 1);  // the request's install, which always restarts
}

// The same, with nobody at the page: the request's install on the re-added speaker keeps the
// program from quitting until it has ended.
TEST_F(AssistE2E, QuitWaitsForARequestsInstallOnAReAddedSpeaker) {
  serve(defaultScript(/*waitForGo=*/true));
  startApp();
  std::string ip = addSpeaker();
  std::string code = askUs(ip);
  switchOffAndReAdd();
  switchOnAndReAdd();
  support_->go(code);
  ASSERT_TRUE(sim().waitFor(
      [](const sim::SimStats& st) {
        return std::any_of(st.commands.begin(), st.commands.end(),
                           [](const auto& c) { return c.starts_with("sh "); });
      },
      30s));
  EXPECT_EQ(post("/api/quit"), "busy");
  EXPECT_EQ(field(ip, "state"), "busy");
  releaseScript();
  ASSERT_TRUE(support_->waitFor([&] { return sent("/ci/end", code).size() == 1; }, 30s));
  EXPECT_EQ(field(ip, "state"), "done");
  EXPECT_EQ(post("/api/quit"), "ok");
}

TEST_F(AssistE2E, StoppingDoesNotWaitForTheForwarder) {
  std::vector<std::string> lines;
  for (int i = 0; i < 520; ++i) lines.push_back("@Q " + std::to_string(i));
  serve(script(lines));
  AssistTimings t = shortAssist();
  t.exchangeLimit = 30s;
  startApp(t);
  std::string ip = addSpeaker();
  std::string code = askUs(ip);
  support_->holdLog(true);
  support_->go(code);
  ASSERT_TRUE(waitFor([&] { return app_->ciQueue().size() == 500; }, 30s))
      << app_->ciQueue().size();

  // The forwarder waits for the held post, and the request's end report for the queue.
  auto stopped = std::async(std::launch::async, [this] { stopApp(); });
  bool prompt = stopped.wait_for(15s) == std::future_status::ready;
  support_->holdLog(false);  // lets a stop that waits for the forwarder end
  stopped.wait();
  EXPECT_TRUE(prompt);
}

}  // namespace
}  // namespace tolvex
