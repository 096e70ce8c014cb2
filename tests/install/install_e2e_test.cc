// Installs through the local service of a running program: an App serving on loopback with
// short pauses, simulated speakers on 127.0.0.x and a release server on loopback. Each test
// checks what ended up on the speaker, the state document and the speaker's log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvex::testing::readAll;
using tolvex::testing::waitFor;
using tolvex::testing::writeAll;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string filler(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 977);
  return s;
}

// A package file the simulated package manager accepts.
std::string packageBytes(const sim::SimPackage& pkg, int64_t size) {
  fs::path tmp = fs::path(tolvex::testing::tempDir("pkg")) / "p.apk";
  EXPECT_TRUE(sim::writePackageFile(tmp, pkg, size).has_value());
  return readAll(tmp);
}

constexpr const char* kApp = "vn.velorin.karaoke";
constexpr const char* kHelper = "vn.velorin.helper";
constexpr const char* kTv = "vn.velorin.tv";

// The setup script of most tests: checks its argument and the files, reports two steps, waits
// for the test's "go" file in the speaker's "/" when asked to (so the test can see the step),
// and reports done.
std::string script(bool waitForGo, const std::string& tail = "echo \"@DONE\"") {
  std::string s =
      "#!/bin/sh\n"
      "echo \"args=$#\"\n"
      "printf '%s' \"$1\" > data/local/tmp/tolvex/model.txt\n"
      "echo \"@STEP T\xe1\xba\xaft \xe1\xbb\xa9ng d\xe1\xbb\xa5ng Trung Qu\xe1\xbb\x91"
      "c\"\n"
      "[ -f data/local/tmp/tolvex/files/sub/dir/b.conf ] || echo \"@FAIL missing b.conf\"\n"
      "echo \"@STEP Ch\xc3\xa9p c\xe1\xba\xa5u h\xc3\xacnh\"\n";
  if (waitForGo) {
    s += "i=0; while [ ! -f go ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n";
  }
  s += "echo 'plain output'\r\n";
  s += tail + "\n";
  return s;
}

struct PackOptions {
  std::vector<std::string> models;
  std::string script = ::tolvex::script(false);
  int64_t appSize = 300000;
  int64_t appFileVc = 130;  // the version code inside the package file
  std::vector<packserver::FileSpec> files;
};

PackOptions packWith(const std::function<void(PackOptions&)>& change) {
  PackOptions o;
  change(o);
  return o;
}

packserver::PackSpec packSpec(const PackOptions& o) {
  packserver::PackSpec layout;
  layout.ver = "7.1";
  layout.models = o.models;
  layout.apks.push_back(
      {kApp,
       "Karaoke",
       130,
       "1.3.0",
       0,
       {"karaoke.apk", packageBytes({kApp, o.appFileVc, "1.3.0", "velorin", 0}, o.appSize)}});
  layout.apks.push_back({kHelper,
                         "Helper",
                         5,
                         "5.0",
                         0,
                         {"helper.apk", packageBytes({kHelper, 5, "5.0", "velorin", 0}, 70000)}});
  layout.apks.push_back(
      {kTv, "TV", 9, "9.0", 21, {"tv.apk", packageBytes({kTv, 9, "9.0", "velorin", 21}, 1000)}});
  layout.files = o.files;
  if (layout.files.empty()) {
    layout.files = {
        {"a.conf", "alpha=1\n", "a.conf"},
        {"b.conf", "beta=2\n", "sub/dir/b.conf"},
        {"big.bin", filler(600000, 'x'), "big.bin"},
        {"edge.bin", filler(524288, 'e'), "edge.bin"},
    };
  }
  layout.script = packserver::FileSpec{"install.sh", o.script};
  return layout;
}

// One step as the support-server hook of the registry saw it.
struct Seen {
  std::string step, arg, sub;
  int64_t pct = 0;
};

class InstallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = tolvex::testing::tempDir("install-e2e");
    fs::create_directories(fs::path(work_) / "pack");
  }
  void TearDown() override {
    stopApp();
    sims_.clear();
    if (server_) server_->stop();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // Writes the pack and serves it.
  void servePack(const PackOptions& o) {
    packserver::writePackFolder(fs::path(work_) / "pack", packSpec(o));
    server_ = std::make_unique<packserver::PackServer>(fs::path(work_) / "pack");
    ASSERT_TRUE(server_->ok());
  }

  // `tune` may change the environment last.
  void startApp(InstallTimings t = shortTimings(), const std::function<void(AppEnv&)>& tune = {}) {
    AppEnv env = tolvex::testing::appEnv(work_ + "/home", out_);
    env.err = &out_;
    tolvex::testing::shortenInstallWaits(env);
    env.installTimings = t;
    env.packTimings.retryPauseStep = 10ms;
    env.packTimings.idleLimit = 2s;
    env.discoveryTimings.dial = 3s;
    // Every progress line the install would forward to the support server, for speakers with an
    // open support request.
    env.progressForTest = [this](Speaker& s) {
      SpeakerFields f = s.registry().copy(s);
      Seen seen{std::string(f.Step.text()), f.StepArg, std::string(f.Sub.text()), f.Pct};
      std::lock_guard lock(seenMu_);
      seen_[f.IP].push_back(seen);
    };
    if (tune) tune(env);
    ASSERT_EQ(app_.start(env, {"-nobrowser", "-base", server_->base()}), std::nullopt);
  }

  void stopApp() { app_.stop(); }

  static InstallTimings shortTimings() {
    InstallTimings t;
    t.passPause = 50ms;
    t.rebootWait = 400ms;
    t.scriptIdle = 5s;
    t.authWait = 400ms;
    t.dial = 3s;
    return t;
  }

  // Files in parts of 64 KiB: the package of 600,000 bytes and the two files of 512 KiB and more
  // go in eight parts each (one per transfer connection), the rest whole.
  static InstallTimings inParts() {
    InstallTimings t = shortTimings();
    t.partBytes = 64 << 10;
    return t;
  }

  // A simulated speaker on its own loopback address.
  sim::SpeakerSim& addSim(const std::function<void(sim::SimOptions&)>& tune = {}) {
    sim::SimOptions o;
    o.listenHost = "127.0.0." + std::to_string(20 + sims_.size());
    o.root = fs::path(work_) / ("speaker-" + std::to_string(sims_.size()));
    o.identity.serial = "SIM" + std::to_string(sims_.size());
    if (tune) tune(o);
    sims_.push_back(std::make_unique<sim::SpeakerSim>(o));
    EXPECT_TRUE(sims_.back()->start().has_value());
    return *sims_.back();
  }

  static std::string ipOf(const sim::SpeakerSim& s) {
    std::string a = s.address();
    return a.substr(0, a.find(':'));
  }

  // The state document's record of `ip`, or null.
  nlohmann::json record(const std::string& ip) {
    auto r = app_.get("/api/state");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "state: " << (r ? std::to_string(r->status) + r->body : "no answer");
      return nullptr;
    }
    auto doc = nlohmann::json::parse(r->body);
    for (auto& s : doc["speakers"]) {
      if (s["ip"] == ip) return s;
    }
    return nullptr;
  }

  // Adds the speaker through /api/add and waits until its probe has found it.
  void addSpeaker(sim::SpeakerSim& s, const std::string& want = "found") {
    auto r = app_.post("/api/add?ip=" + s.address());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body, "ok");
    ASSERT_TRUE(waitFor(
        [&] {
          auto rec = record(ipOf(s));
          return !rec.is_null() && rec["state"] == want;
        },
        10s))
        << s.address() << " " << record(ipOf(s)).dump() << "\n"
        << app_.logOf(ipOf(s));
    s.resetStats();
  }

  // Gives the speaker an open support request, so its progress lines reach seen_.
  // (The record is not "busy" here, so the change queues no progress line.)
  void openSupportRequest(const std::string& ip, const std::string& ciSt = "run") {
    auto sp = app_->registry().find(ip);
    ASSERT_NE(sp, nullptr);
    sp->set([&](SpeakerFields& s) {
      s.CiCode = "K123";
      s.CiSt = ciSt;
      s.CiMsg = "hello";
    });
  }

  std::vector<Seen> seenOf(const std::string& ip) {
    std::lock_guard lock(seenMu_);
    return seen_[ip];
  }

  // Starts an install through the service and waits for its end; returns the final record.
  nlohmann::json installAndWait(const std::string& ip, const std::string& reboot = "0",
                                std::chrono::milliseconds limit = 30s) {
    auto r = app_.post("/api/install?ip=" + ip + "&reboot=" + reboot);
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    return waitDone(ip, limit);
  }

  nlohmann::json waitDone(const std::string& ip, std::chrono::milliseconds limit = 30s) {
    nlohmann::json rec;
    EXPECT_TRUE(waitFor(
        [&] {
          rec = record(ip);
          return !rec.is_null() && (rec["state"] == "done" || rec["state"] == "fail");
        },
        limit))
        << "install of " << ip << " did not end";
    return rec;
  }

  static std::string speakerFile(sim::SpeakerSim& s, const std::string& path) {
    auto hp = s.hostPath(path);
    return hp ? readAll(*hp) : std::string("<outside>");
  }

  static int pushesTo(const sim::SimStats& st, const std::string& path) {
    int n = 0;
    for (const auto& p : st.pushes) n += p.path == path;
    return n;
  }

  // Pushes into `folder` (the parts of files and the packages waiting for their install).
  static int pushesUnder(const sim::SimStats& st, const std::string& folder) {
    int n = 0;
    for (const auto& p : st.pushes) n += p.path.starts_with(folder + "/");
    return n;
  }

  // The install passes the speaker saw: each reads its identity first.
  static int passesOf(const sim::SimStats& st) {
    int n = 0;
    for (const auto& c : st.commands) n += c.starts_with("getprop ro.product.model;");
    return n;
  }

  // The packages the speaker installed, in order.
  static std::vector<std::string> installedOf(const sim::SimStats& st) {
    std::vector<std::string> out;
    for (const auto& e : st.events) {
      if (e.kind == sim::SimEvent::Kind::installed) out.push_back(e.text);
    }
    return out;
  }

  // What the speaker holds in the folder where parts and waiting packages are kept.
  std::string partsLeft(sim::SpeakerSim& s) {
    auto dir = s.hostPath("/data/local/tmp/tolvex/parts");
    std::string names;
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      names += it->path().filename().string() + " ";
    }
    return names;
  }

  static bool ranScript(const sim::SimStats& st) {
    for (const auto& c : st.commands) {
      if (c.starts_with("sh /data/local/tmp/tolvex/install.sh")) return true;
    }
    return false;
  }

  std::vector<fs::path> logFiles() {
    std::vector<fs::path> out;
    fs::path dir = app_->logDir();
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }

  std::string work_;
  std::ostringstream out_;
  std::unique_ptr<packserver::PackServer> server_;
  std::vector<std::unique_ptr<sim::SpeakerSim>> sims_;
  tolvex::testing::RunningApp app_;
  std::mutex seenMu_;
  std::map<std::string, std::vector<Seen>> seen_;
};

TEST_F(InstallE2E, FreshSpeakerGetsEverything) {
  PackOptions po;
  po.script = script(/*waitForGo=*/true);
  servePack(po);
  startApp();
  auto& s = addSim([](sim::SimOptions& o) { o.identity.model = "VK S1 O'Neil"; });
  const std::string ip = ipOf(s);
  addSpeaker(s);

  auto r = app_.post("/api/install?ip=" + ip + "&reboot=0");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body, "ok");
  // The script's steps reach the page while it runs.
  ASSERT_TRUE(waitFor([&] { return record(ip)["sub"] == "data"; }, 20s));
  auto during = record(ip);
  EXPECT_EQ(during["state"], "busy");
  EXPECT_EQ(during["step"], "setup");
  writeAll(*s.hostPath("/go"), "");
  auto rec = waitDone(ip);

  EXPECT_EQ(rec["state"], "done");
  EXPECT_EQ(rec["step"], "done");
  EXPECT_EQ(rec["stepArg"], "");
  EXPECT_EQ(rec["sub"], "");
  EXPECT_EQ(rec["pct"], -1);
  EXPECT_EQ(rec["err"], "");
  EXPECT_EQ(rec["appVer"], "1.3.0");
  EXPECT_EQ(rec["upgrades"], 0);
  EXPECT_GT(rec["start"].get<int64_t>(), 0);
  EXPECT_GE(rec["end"].get<int64_t>(), rec["start"].get<int64_t>());

  // Packages: both allowed ones installed, the one needing API 21 skipped on SDK 19.
  std::map<std::string, int64_t> installed;
  for (auto& p : s.packages()) installed[p.name] = p.versionCode;
  EXPECT_EQ(installed, (std::map<std::string, int64_t>{{kApp, 130}, {kHelper, 5}}));
  auto st = s.stats();
  EXPECT_EQ(installedOf(st), (std::vector<std::string>{kApp, kHelper}));
  EXPECT_EQ(pushesUnder(st, "/data/local/tmp/tolvex/parts"), 2) << "one push per package";
  EXPECT_TRUE(st.protocolErrors.empty());
  EXPECT_FALSE(s.hostPath("/data/local/tmp/tolvex/app.apk").has_value() &&
               fs::exists(*s.hostPath("/data/local/tmp/tolvex/app.apk")))
      << "the package file is removed after pm install";
  EXPECT_EQ(partsLeft(s), "");
  EXPECT_EQ(st.reboots, 0);

  // Files and script in place with their modes.
  auto layout = packSpec(po);
  for (const auto& f : layout.files) {
    SCOPED_TRACE(f.path);
    std::string remote = "/data/local/tmp/tolvex/files/" + f.path;
    EXPECT_EQ(speakerFile(s, remote), f.content);
    EXPECT_EQ(modeOf(*s.hostPath(remote)), 0644u);
  }
  EXPECT_EQ(speakerFile(s, "/data/local/tmp/tolvex/install.sh"), po.script);
  EXPECT_EQ(modeOf(*s.hostPath("/data/local/tmp/tolvex/install.sh")), 0755u);
  EXPECT_EQ(speakerFile(s, "/data/local/tmp/tolvex/model.txt"), "VK S1 O'Neil")
      << "the model reaches the script as one argument";

  // The log, through the service and in its file.
  std::string log = app_.logOf(ip);
  for (const std::string want :
       {"pack 7.1", "model=VK S1 O'Neil serial=SIM0 mac=02:1a:11:f0:00:01 sdk=19 root=true app=",
        "skip vn.velorin.tv: needs api 21", "pm install vn.velorin.karaoke: ", "Success", "args=1",
        "@STEP T\xe1\xba\xaft", "plain output", "@DONE", "PASS"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  EXPECT_EQ(log.find("plain output\r"), std::string::npos) << "carriage returns are dropped";
  auto files = logFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string dashed = ip;
  std::replace(dashed.begin(), dashed.end(), '.', '-');
  EXPECT_TRUE(
      std::regex_match(files[0].filename().string(), std::regex(dashed + "_\\d{8}-\\d{6}\\.log")))
      << files[0];
  EXPECT_EQ(readAll(files[0]), log);
  EXPECT_EQ(modeOf(files[0]), 0644u);
  EXPECT_TRUE(std::regex_search(log, std::regex("^\\d\\d:\\d\\d:\\d\\d pack 7\\.1\\n")));
}

TEST_F(InstallE2E, UpToDateSpeakerCopiesOnlyWhatChanged) {
  servePack({});
  startApp();
  auto& s = addSim([](sim::SimOptions& o) {
    o.packages = {{kApp, 130, "1.3.0", "velorin", 0}, {kHelper, 7, "7.0", "velorin", 0}};
  });
  const std::string ip = ipOf(s);
  // The large file is already there with the right size (its content is not compared); the
  // file of exactly 512 KiB is there too but is copied anyway.
  writeAll(*s.hostPath("/data/local/tmp/tolvex/files/big.bin"), std::string(600000, 'o'));
  writeAll(*s.hostPath("/data/local/tmp/tolvex/files/edge.bin"), std::string(524288, 'o'));
  addSpeaker(s);
  openSupportRequest(ip);

  auto rec = installAndWait(ip);
  EXPECT_EQ(rec["state"], "done");
  EXPECT_EQ(rec["appVer"], "1.3.0");
  auto st = s.stats();
  EXPECT_EQ(pushesUnder(st, "/data/local/tmp/tolvex/parts"), 0);
  EXPECT_EQ(installedOf(st), std::vector<std::string>{});
  EXPECT_EQ(pushesTo(st, "/data/local/tmp/tolvex/files/big.bin"), 0);
  EXPECT_EQ(pushesTo(st, "/data/local/tmp/tolvex/files/edge.bin"), 1);
  EXPECT_EQ(pushesTo(st, "/data/local/tmp/tolvex/files/a.conf"), 1);
  EXPECT_EQ(pushesTo(st, "/data/local/tmp/tolvex/install.sh"), 1);
  EXPECT_EQ(speakerFile(s, "/data/local/tmp/tolvex/files/big.bin"), std::string(600000, 'o'));
  std::string log = app_.logOf(ip);
  EXPECT_NE(log.find("SKIP vn.velorin.karaoke have 130"), std::string::npos) << log;
  EXPECT_NE(log.find("SKIP vn.velorin.helper have 7"), std::string::npos) << log;

  // Four files, the third not copied: Pct 25, 50 and 100 in the files step; no package copy.
  std::vector<int64_t> filesPct;
  std::vector<std::string> apks;
  for (auto& x : seenOf(ip)) {
    if (x.step == "files" && x.pct >= 0) filesPct.push_back(x.pct);
    if (x.step == "apk" && (apks.empty() || apks.back() != x.arg)) apks.push_back(x.arg);
    EXPECT_NE(x.step, "push");
  }
  EXPECT_EQ(filesPct, (std::vector<int64_t>{25, 50, 100}));
  EXPECT_EQ(apks, (std::vector<std::string>{"Karaoke 1.3.0", "Helper 5.0"}))
      << "the package needing API 21 is not looked at on SDK 19";
}

struct FatalCase {
  std::string name, code, arg;
  std::function<void(sim::SimOptions&)> tune;
  PackOptions pack;
};

TEST_F(InstallE2E, EachFatalCodeEndsTheInstallAtOnce) {
  const FatalCase cases[] = {
      {"model", "model", "VK-S1", {}, packWith([](PackOptions& o) {
         o.models = {"VK-X9", "VK-S2"};
       })},
      {"root", "root", "", [](sim::SimOptions& o) { o.identity.root = false; }, {}},
      {"sig",
       "sig",
       "Karaoke",
       [](sim::SimOptions& o) {
         o.packages = {{kApp, 100, "1.0.0", "someone-else", 0}};
       },
       {}},
      {"space", "space", "", [](sim::SimOptions& o) { o.lowStorage = true; }, {}},
      {"script", "script", "no room left", {}, packWith([](PackOptions& o) {
         o.script = script(false, "echo '@FAIL   no room left  '; echo '@DONE'");
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servePack(c.pack);
    startApp();
    auto& s = addSim(c.tune);
    const std::string ip = ipOf(s);
    addSpeaker(s);
    auto rec = installAndWait(ip);
    EXPECT_EQ(rec["state"], "fail");
    EXPECT_EQ(rec["err"], c.code);
    EXPECT_EQ(rec["errArg"], c.arg);
    EXPECT_GT(rec["end"].get<int64_t>(), 0);
    EXPECT_EQ(passesOf(s.stats()), 1) << "no second pass";
    std::string log = app_.logOf(ip);
    EXPECT_EQ(log.find("error (attempt"), std::string::npos) << log;
    EXPECT_NE(log.find("FAIL " + c.code + " " + c.arg + "\n"), std::string::npos) << log;
    if (c.code == "model") {
      EXPECT_EQ(s.stats().pushes.size(), 0u);
    }
    if (c.code == "script") {
      EXPECT_TRUE(ranScript(s.stats()));
    }
    stopApp();
    if (server_) server_->stop();
  }
}

TEST_F(InstallE2E, KeyApprovalThatNeverComesEndsWithAuth) {
  servePack({});
  startApp();
  auto& s = addSim([](sim::SimOptions& o) { o.auth = sim::AuthMode::never; });
  const std::string ip = ipOf(s);
  addSpeaker(s, "auth");
  auto rec = installAndWait(ip);
  EXPECT_EQ(rec["state"], "fail");
  EXPECT_EQ(rec["err"], "auth");
  EXPECT_EQ(rec["errArg"], "");
  EXPECT_EQ(s.stats().keysOffered, 1) << "no second pass";
  EXPECT_NE(app_.logOf(ip).find("FAIL auth \n"), std::string::npos);
}

// The support staff's cancel during the first package's copy ends the install within a second:
// no package is installed, the script does not run.
TEST_F(InstallE2E, CancelFromTheSupportStaff) {
  servePack(packWith([](PackOptions& o) { o.appSize = 3 << 20; }));
  startApp();
  // A slow link, so the first package's copy is still running when the flag is set.
  auto& s = addSim([](sim::SimOptions& o) { o.rtt = 1ms; });
  const std::string ip = ipOf(s);
  addSpeaker(s);
  ASSERT_EQ(app_.post("/api/install?ip=" + ip + "&reboot=0")->body, "ok");
  ASSERT_TRUE(waitFor([&] { return record(ip)["step"] == "push"; }, 20s));
  app_->registry().find(ip)->set([](SpeakerFields& s) { s.cancel = true; });
  const auto cancelled = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return record(ip)["state"] == "fail"; }, 1s)) << record(ip);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
  auto rec = record(ip);
  EXPECT_EQ(rec["err"], "cancel");
  EXPECT_EQ(rec["errArg"], "");
  auto st = s.stats();
  EXPECT_EQ(installedOf(st), std::vector<std::string>{});
  EXPECT_FALSE(ranScript(st));
  EXPECT_EQ(passesOf(st), 1);

  // A later install from the page is not cancelled: the flag is cleared when it is accepted.
  s.setRtt(0ms);
  rec = installAndWait(ip);
  EXPECT_EQ(rec["state"], "done");
  // The second saved log holds the lines of both installs, the older first.
  bool both = false;
  for (auto& f : logFiles()) {
    std::string text = readAll(f);
    auto cancelled = text.find("FAIL cancel \n");
    both = both || (cancelled != std::string::npos && text.find("PASS") > cancelled &&
                    text.find("PASS") != std::string::npos);
  }
  EXPECT_TRUE(both);
}

// The support staff's cancel ends the install within a second wherever it waits, not only at
// the sequence's checks: during a download try, in the pause between two tries, in the pause
// between two passes, and while the reboot command is waited for.
TEST_F(InstallE2E, ACancelEndsEveryWaitWithinASecond) {
  struct Case {
    std::string name;
    std::function<void(packserver::PackServer&)> serverFault;
    std::function<void(sim::SimOptions&)> tune;
    std::function<void(InstallTimings&, AppEnv&)> timings;
    std::string step;  // the step the install waits in
    std::string reboot;
  };
  const Case cases[] = {
      {"during a download try",
       [](packserver::PackServer& p) {
         p.pushFault("/files/karaoke.apk", {.stallAfter = 50000, .stallFor = 60s});
       },
       {},
       [](InstallTimings&, AppEnv& env) { env.packTimings.idleLimit = 60s; },
       "download",
       "0"},
      {"between two download tries",
       [](packserver::PackServer& p) { p.setFault("/files/karaoke.apk", {.status = 503}); },
       {},
       [](InstallTimings&, AppEnv& env) { env.packTimings.retryPauseStep = 60s; },
       "download",
       "0"},
      {"between two passes",
       {},
       [](sim::SimOptions& o) { o.dropAfterPushBytes = 100000; },
       [](InstallTimings& t, AppEnv&) { t.passPause = 60s; },
       "retry",
       "0"},
      {"during the reboot wait",
       {},
       [](sim::SimOptions& o) {
         o.faults = {{"reboot", sim::FaultAction::stall}};
       },
       [](InstallTimings& t, AppEnv&) { t.rebootWait = 60s; },
       "reboot",
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servePack({});
    if (c.serverFault) c.serverFault(*server_);
    InstallTimings t = shortTimings();
    startApp(t, [&](AppEnv& env) { c.timings(env.installTimings, env); });
    auto& s = addSim(c.tune);
    const std::string ip = ipOf(s);
    addSpeaker(s);
    ASSERT_EQ(app_.post("/api/install?ip=" + ip + "&reboot=" + c.reboot)->body, "ok");
    ASSERT_TRUE(waitFor([&] { return record(ip)["step"] == c.step; }, 20s)) << record(ip);
    if (c.step == "download") {
      ASSERT_TRUE(waitFor([&] { return server_->count("/files/karaoke.apk") >= 1; }, 10s));
    }

    app_->registry().find(ip)->set([](SpeakerFields& s) { s.cancel = true; });
    const auto cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return record(ip)["state"] == "fail"; }, 1s)) << record(ip);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
    auto rec = record(ip);
    EXPECT_EQ(rec["err"], "cancel");
    EXPECT_EQ(rec["errArg"], "");
    EXPECT_TRUE(app_.logOf(ip).ends_with(" FAIL cancel \n")) << app_.logOf(ip);
    stopApp();
    server_->stop();
    fs::remove_all(fs::path(work_) / "home");  // the next case downloads anew
  }
}

// A download that two installs need is made by the first; when the first is cancelled, the
// second, waiting for it, goes on with it from the bytes already received.
TEST_F(InstallE2E, ACancelledDownloadGoesOnForAnotherInstallWaitingForIt) {
  servePack({});
  server_->pushFault("/files/karaoke.apk", {.stallAfter = 100000, .stallFor = 60s});
  startApp(shortTimings(), [](AppEnv& env) { env.packTimings.idleLimit = 60s; });
  auto& first = addSim();
  auto& second = addSim();
  const std::string a = ipOf(first), b = ipOf(second);
  addSpeaker(first);
  addSpeaker(second);
  ASSERT_EQ(app_.post("/api/install?ip=" + a + "&reboot=0")->body, "ok");
  ASSERT_TRUE(waitFor([&] { return server_->count("/files/karaoke.apk") == 1; }, 20s));
  ASSERT_EQ(app_.post("/api/install?ip=" + b + "&reboot=0")->body, "ok");
  // The second install waits for the first's download of the same file.
  ASSERT_TRUE(waitFor([&] { return record(b)["step"] == "download"; }, 20s)) << record(b);

  app_->registry().find(a)->set([](SpeakerFields& s) { s.cancel = true; });
  const auto cancelled = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return record(a)["state"] == "fail"; }, 1s)) << record(a);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
  EXPECT_EQ(record(a)["err"], "cancel");

  auto rec = waitDone(b);
  EXPECT_EQ(rec["state"], "done");
  std::map<std::string, int64_t> installed;
  for (auto& p : second.packages()) installed[p.name] = p.versionCode;
  EXPECT_EQ(installed[kApp], 130);
  EXPECT_TRUE(first.packages().empty());
  auto asked = server_->requests("/files/karaoke.apk");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].range, "");
  EXPECT_EQ(asked[1].range, "bytes=100000-") << "the second install goes on from there";
}

// The program's stop ends an install's wait as promptly, with the same outcome.
TEST_F(InstallE2E, StoppingTheProgramEndsAnInstallsWaitWithCancel) {
  servePack({});
  InstallTimings t = shortTimings();
  t.passPause = 60s;
  startApp(t);
  auto& s = addSim([](sim::SimOptions& o) { o.dropAfterPushBytes = 100000; });
  const std::string ip = ipOf(s);
  addSpeaker(s);
  ASSERT_EQ(app_.post("/api/install?ip=" + ip + "&reboot=0")->body, "ok");
  ASSERT_TRUE(waitFor([&] { return record(ip)["step"] == "retry"; }, 20s)) << record(ip);
  auto sp = app_->registry().find(ip);
  const auto stopping = std::chrono::steady_clock::now();
  app_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  SpeakerFields f = app_->registry().copy(*sp);
  EXPECT_EQ(f.State, "fail");
  EXPECT_EQ(f.Err, "cancel");
  EXPECT_EQ(logFiles().size(), 1u) << "the install's log is saved";
}

TEST_F(InstallE2E, DroppedPushThenSuccessAtPassTwo) {
  servePack({});
  InstallTimings t = shortTimings();
  t.passPause = 1s;  // time for the test to mend the link
  startApp(t);
  auto& s = addSim([](sim::SimOptions& o) { o.dropAfterPushBytes = 100000; });
  const std::string ip = ipOf(s);
  addSpeaker(s);
  openSupportRequest(ip);
  ASSERT_EQ(app_.post("/api/install?ip=" + ip + "&reboot=0")->body, "ok");
  ASSERT_TRUE(waitFor([&] { return record(ip)["step"] == "retry"; }, 20s));
  s.setDropAfterPushBytes(-1);
  auto rec = waitDone(ip);
  EXPECT_EQ(rec["state"], "done");

  std::vector<std::string> marks;
  for (auto& x : seenOf(ip)) {
    if (x.step == "connect" || x.step == "retry" || x.step == "pack") {
      marks.push_back(x.step + "|" + x.arg);
    }
  }
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
  EXPECT_EQ(marks, (std::vector<std::string>{"pack|", "connect|1", "retry|2", "connect|2"}));
  std::string log = app_.logOf(ip);
  auto err = log.find("error (attempt 1): ");
  ASSERT_NE(err, std::string::npos) << log;
  EXPECT_LT(err, log.find("PASS"));
  EXPECT_EQ(log.find("error (attempt 2)"), std::string::npos);
  std::map<std::string, int64_t> installed;
  for (auto& p : s.packages()) installed[p.name] = p.versionCode;
  EXPECT_EQ(installed[kApp], 130);
  // The support request stays open across the install.
  auto after = record(ip);
  EXPECT_EQ(after["ciCode"], "K123");
  EXPECT_EQ(after["ciSt"], "run");
}

TEST_F(InstallE2E, FourFailedPassesGiveNetWithTheLastError) {
  struct Case {
    std::string name;
    PackOptions pack;
    std::function<void(sim::SimOptions&)> tune;
    InstallTimings timings;
    std::string errArg;  // a part of the last error's text
  };
  InstallTimings idle = shortTimings();
  idle.scriptIdle = 300ms;
  const Case cases[] = {
      {"dropped push",
       {},
       [](sim::SimOptions& o) { o.dropAfterPushBytes = 100000; },
       shortTimings(),
       "connection closed by peer"},
      {"script without done",
       packWith([](PackOptions& o) { o.script = script(false, "echo bye"); }),
       {},
       shortTimings(),
       "install.sh did not finish"},
      {"silent script",
       packWith([](PackOptions& o) { o.script = script(false, "sleep 3; echo '@DONE'"); }),
       {},
       idle,
       "i/o timeout"},
      {"package still older after its install",
       packWith([](PackOptions& o) { o.appFileVc = 120; }),
       {},
       shortTimings(),
       "version after install 120 < 130"},
      {"failed package install",
       {},
       [](sim::SimOptions& o) { o.failInstall[kHelper] = "INSTALL_FAILED_INTERNAL_ERROR"; },
       shortTimings(),
       "pm install vn.velorin.helper: pkg: "
       "/data/local/tmp/tolvex/app.apk\nFailure [INSTALL_FAILED_INTERNAL_ERROR]"},
      {"sync service refused",
       {},
       [](sim::SimOptions& o) {
         o.faults = {{"sync:", sim::FaultAction::refuse}};
       },
       shortTimings(),
       "speaker refused sync:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servePack(c.pack);
    startApp(c.timings);
    auto& s = addSim(c.tune);
    const std::string ip = ipOf(s);
    addSpeaker(s);
    openSupportRequest(ip);
    auto rec = installAndWait(ip);
    EXPECT_EQ(rec["state"], "fail");
    EXPECT_EQ(rec["err"], "net");
    std::string log = app_.logOf(ip);
    auto at = log.find("error (attempt 4): ");
    ASSERT_NE(at, std::string::npos) << log;
    // The fourth error's text, which may span lines (a package manager's output).
    std::string arg = rec["errArg"];
    EXPECT_NE(arg.find(c.errArg), std::string::npos) << arg;
    EXPECT_EQ(log.substr(at + 19, arg.size() + 1), arg + "\n");
    EXPECT_NE(log.find("FAIL net " + arg + "\n"), std::string::npos);
    EXPECT_EQ(passesOf(s.stats()), 4);
    std::vector<std::string> retries;
    for (auto& x : seenOf(ip)) {
      if (x.step == "retry" && (retries.empty() || retries.back() != x.arg)) {
        retries.push_back(x.arg);
      }
    }
    EXPECT_EQ(retries, (std::vector<std::string>{"2", "3", "4"}));
    stopApp();
    server_->stop();
  }
}

TEST_F(InstallE2E, ManifestThatNeverLoadsGivesPack) {
  servePack({});
  server_->setFault("/tolvex/pack.json", {.status = 503, .body = std::string("down")});
  startApp();
  auto& s = addSim();
  const std::string ip = ipOf(s);
  addSpeaker(s);
  openSupportRequest(ip);
  auto rec = installAndWait(ip);
  EXPECT_EQ(rec["state"], "fail");
  EXPECT_EQ(rec["err"], "pack");
  std::string log = app_.logOf(ip);
  auto at = log.rfind("pack: ");
  ASSERT_NE(at, std::string::npos) << log;
  std::string last = log.substr(at + 6, log.find('\n', at) - at - 6);
  EXPECT_NE(last.find("503"), std::string::npos) << last;
  EXPECT_EQ(rec["errArg"], last);
  size_t fetches = 0;
  for (size_t p = log.find("pack: "); p != std::string::npos; p = log.find("pack: ", p + 1)) {
    ++fetches;
  }
  EXPECT_EQ(fetches, 4u);
  for (auto& x : seenOf(ip)) EXPECT_NE(x.step, "connect");
  EXPECT_EQ(s.stats().connectionsAccepted, 0);
}

TEST_F(InstallE2E, AFilePathOutsideTheFilesDirectoryIsAPackErrorBeforeTheSpeaker) {
  servePack(packWith([](PackOptions& o) {
    o.files = {{"a.conf", "alpha=1\n", "a.conf"},
               {"evil.conf", "x=1\n", "sub/../../../../system/etc/evil.conf"}};
  }));
  startApp();
  auto& s = addSim();
  const std::string ip = ipOf(s);
  addSpeaker(s);
  auto rec = installAndWait(ip);
  EXPECT_EQ(rec["state"], "fail");
  EXPECT_EQ(rec["err"], "pack");
  std::string arg = rec["errArg"];
  EXPECT_NE(arg.find(R"(files[1].path: bad path "sub/../../../../system/etc/evil.conf")"),
            std::string::npos)
      << arg;
  EXPECT_EQ(s.stats().connectionsAccepted, 0) << "no package was installed first";
}

TEST_F(InstallE2E, InstallAndLogAnswers) {
  PackOptions po;
  po.script = script(/*waitForGo=*/true);
  servePack(po);
  startApp();
  auto& s = addSim();
  const std::string ip = ipOf(s);
  addSpeaker(s);

  auto unknown = app_.post("/api/install?ip=127.0.0.99&reboot=0");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 409);
  EXPECT_EQ(unknown->body, "busy\n");
  auto log = app_.get("/api/log?ip=127.0.0.99");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->status, 200);
  EXPECT_EQ(log->body, "");

  ASSERT_EQ(app_.post("/api/install?ip=" + ip + "&reboot=0")->body, "ok");
  ASSERT_TRUE(waitFor([&] { return record(ip)["sub"] == "data"; }, 20s));
  auto again = app_.post("/api/install?ip=" + ip);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, "busy\n");
  writeAll(*s.hostPath("/go"), "");
  EXPECT_EQ(waitDone(ip)["state"], "done");
  EXPECT_EQ(passesOf(s.stats()), 1) << "the refused request left the running install alone";
  auto text = app_.get("/api/log?ip=" + ip);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(text->body.find("PASS"), std::string::npos);
}

TEST_F(InstallE2E, RebootUnlessAskedNotTo) {
  servePack({});
  startApp();
  auto& s = addSim();
  const std::string ip = ipOf(s);
  addSpeaker(s);
  struct Case {
    std::string query;
    int reboots;
  };
  const Case cases[] = {
      {"&reboot=0", 0}, {"&reboot=1", 1}, {"&reboot=", 1}, {"", 1}, {"&reboot=no", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    s.resetStats();
    auto r = app_.post("/api/install?ip=" + ip + c.query);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body, "ok");
    EXPECT_EQ(waitDone(ip)["state"], "done");
    EXPECT_EQ(s.stats().reboots, c.reboots);
  }
  // A speaker that never answers the reboot command: the pass still succeeds after the wait.
  s.setFaults({{"reboot", sim::FaultAction::stall}});
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(installAndWait(ip, "1")["state"], "done");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, shortTimings().rebootWait);
  EXPECT_NE(app_.logOf(ip).rfind("PASS"), std::string::npos);
}

TEST_F(InstallE2E, SupportRequestFieldsClearedOnlyWhenFinished) {
  servePack({});
  startApp();
  auto& s = addSim();
  const std::string ip = ipOf(s);
  addSpeaker(s);
  struct Case {
    std::string ciSt;
    bool kept;
  };
  const Case cases[] = {{"run", true},     {"go", true},     {"wait", true},
                        {"new", true},     {"done", false},  {"fail", false},
                        {"cancel", false}, {"error", false}, {"gone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ciSt);
    openSupportRequest(ip, c.ciSt);
    app_->registry().find(ip)->set([](SpeakerFields& s) { s.CiErr = "earlier"; });
    auto rec = installAndWait(ip);
    EXPECT_EQ(rec["state"], "done");
    EXPECT_EQ(rec["ciCode"], c.kept ? "K123" : "");
    EXPECT_EQ(rec["ciSt"], c.kept ? c.ciSt : "");
    EXPECT_EQ(rec["ciMsg"], c.kept ? "hello" : "");
    EXPECT_EQ(rec["ciErr"], "earlier");
  }
}

// The SHA-256 of `bytes`, as the speaker simulator computes a file's.
std::string sha256Of(const std::string& bytes) {
  fs::path tmp = fs::path(tolvex::testing::tempDir("digest")) / "f";
  writeAll(tmp, bytes);
  std::string hex = sim::fileSha256(tmp);
  fs::remove_all(tmp.parent_path());
  return hex;
}

// A setup script that checks every configuration file's digest before it reports done, so that
// it fails unless every file is wholly in place when it runs.
std::string checkingScript(const std::vector<packserver::FileSpec>& files) {
  std::string s =
      "#!/bin/sh\n"
      "check() { [ \"$(sha256sum \"data/local/tmp/tolvex/files/$1\" | cut -d' ' -f1)\" = \"$2\" ] "
      "|| echo \"@FAIL $1 not in place\"; }\n";
  for (const auto& f : files) s += "check '" + f.path + "' " + sha256Of(f.content) + "\n";
  return s + "echo \"@DONE\"\n";
}

// What the speaker sees happens in the order of one file at a time, while the files travel side
// by side: each package is installed from its whole file (size and digest as in the pack), one
// after the other in the pack's order; every push has ended before the script runs, which finds
// each file whole; the reboot comes last. The page sees one step at a time in their order, and
// the copy step's percentage climbs to 100.
TEST_F(InstallE2E, TheSpeakerSeesEverythingInTheOrderOfOneFileAtATime) {
  PackOptions po = packWith([](PackOptions& o) { o.appSize = 600000; });
  po.script = checkingScript(packSpec(po).files);
  servePack(po);
  startApp(inParts());
  auto& s = addSim([](sim::SimOptions& o) { o.recordPackageDigests = true; });
  const std::string ip = ipOf(s);
  addSpeaker(s);
  openSupportRequest(ip);
  auto rec = installAndWait(ip, "1");
  ASSERT_EQ(rec["state"], "done") << rec << app_.logOf(ip);

  auto st = s.stats();
  EXPECT_TRUE(st.protocolErrors.empty());
  EXPECT_GE(st.peakPushesAtOnce, 2) << "the files travel side by side";
  EXPECT_EQ(pushesUnder(st, "/data/local/tmp/tolvex/parts"), 8 + 1 + 8 + 8);
  const auto layout = packSpec(po);
  std::map<std::string, std::pair<int64_t, std::string>> want;  // package -> size, digest
  for (const auto& a : layout.apks) {
    want[a.pkg] = {static_cast<int64_t>(a.file.content.size()), sha256Of(a.file.content)};
  }
  using Kind = sim::SimEvent::Kind;
  std::vector<std::string> installed;
  size_t lastPush = 0, lastInstall = 0, script = 0, rebooted = 0;
  for (size_t i = 0; i < st.events.size(); ++i) {
    const auto& e = st.events[i];
    if (e.kind == Kind::pushed) {
      EXPECT_TRUE(e.ok) << e.path;
      lastPush = i;
    }
    if (e.kind == Kind::installed) {
      SCOPED_TRACE(e.text);
      installed.push_back(e.text);
      EXPECT_EQ(e.path, "/data/local/tmp/tolvex/app.apk");
      EXPECT_EQ(e.bytes, want[e.text].first) << "installed only when wholly there";
      EXPECT_EQ(e.digest, want[e.text].second);
      lastInstall = i;
    }
    if (e.kind == Kind::command && e.text.starts_with("sh /data/local/tmp/tolvex/install.sh")) {
      script = i;
    }
    if (e.kind == Kind::rebooted) rebooted = i;
  }
  EXPECT_EQ(installed, (std::vector<std::string>{kApp, kHelper}));
  EXPECT_GT(script, lastInstall);
  EXPECT_GT(script, lastPush) << "every file is in place before the script runs";
  EXPECT_EQ(rebooted, st.events.size() - 1) << "the reboot comes last";
  EXPECT_EQ(st.events[rebooted - 1].text, "sync; reboot");
  EXPECT_EQ(script, rebooted - 2);
  EXPECT_EQ(partsLeft(s), "");
  for (const auto& f : layout.files) {
    EXPECT_EQ(speakerFile(s, "/data/local/tmp/tolvex/files/" + f.path), f.content) << f.path;
  }

  std::vector<std::string> steps;
  std::map<std::string, std::vector<int64_t>> copyPct;  // package -> Pct of its copy step
  for (const auto& x : seenOf(ip)) {
    if (steps.empty() && x.step != "connect") continue;
    if (steps.empty() || steps.back() != x.step) steps.push_back(x.step);
    if (x.step == "push") copyPct[x.arg].push_back(x.pct);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"connect", "info", "apk", "push", "pm", "apk", "push",
                                             "pm", "files", "setup", "reboot"}));
  for (const auto& [arg, pcts] : copyPct) {
    SCOPED_TRACE(arg);
    EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end()));
    EXPECT_EQ(pcts.back(), 100);
  }
  EXPECT_EQ(copyPct.size(), 2u);
}

// One of the transfers under way side by side breaks off part-way (the speaker drops its
// connection): the pass fails as a dropped push always did, nothing is installed from a partial
// file, and the next pass installs everything.
TEST_F(InstallE2E, ATransferBreakingOffPartWayFailsThePassAndTheNextPassCompletes) {
  servePack(packWith([](PackOptions& o) { o.appSize = 600000; }));
  InstallTimings t = inParts();
  t.passPause = 1s;  // time for the test to mend the link
  startApp(t);
  // Each message handled 2 ms after it arrives, so that the pushes overlap.
  auto& s = addSim([](sim::SimOptions& o) {
    o.dropAfterPushBytes = 50000;
    o.rtt = 2ms;
  });
  const std::string ip = ipOf(s);
  addSpeaker(s);
  ASSERT_EQ(app_.post("/api/install?ip=" + ip + "&reboot=0")->body, "ok");
  ASSERT_TRUE(waitFor([&] { return record(ip)["step"] == "retry"; }, 20s)) << record(ip);
  auto first = s.stats();
  s.setDropAfterPushBytes(-1);
  EXPECT_GE(first.peakPushesAtOnce, 2) << "it broke off beside others";
  EXPECT_EQ(installedOf(first), std::vector<std::string>{});
  EXPECT_FALSE(ranScript(first));

  auto rec = waitDone(ip);
  EXPECT_EQ(rec["state"], "done") << app_.logOf(ip);
  std::string log = app_.logOf(ip);
  auto err = log.find("error (attempt 1): ");
  ASSERT_NE(err, std::string::npos) << log;
  EXPECT_NE(log.find("connection closed by peer", err), std::string::npos) << log;
  EXPECT_EQ(log.find("error (attempt 2)"), std::string::npos) << log;
  auto st = s.stats();
  EXPECT_EQ(passesOf(st), 2);
  EXPECT_EQ(installedOf(st), (std::vector<std::string>{kApp, kHelper}));
  std::map<std::string, int64_t> installed;
  for (auto& p : s.packages()) installed[p.name] = p.versionCode;
  EXPECT_EQ(installed, (std::map<std::string, int64_t>{{kApp, 130}, {kHelper, 5}}));
  for (const auto& f : packSpec({}).files) {
    EXPECT_EQ(speakerFile(s, "/data/local/tmp/tolvex/files/" + f.path), f.content) << f.path;
  }
  EXPECT_EQ(partsLeft(s), "");
}

// A speaker that serves one connection, or whose user allowed this PC's key for one connection
// only, is installed all the same, one transfer at a time on the pass's own connection, and its
// user is asked for the key once.
TEST_F(InstallE2E, ASpeakerAllowingOneConnectionIsInstalledOneTransferAtATime) {
  struct Case {
    std::string name;
    std::function<void(sim::SimOptions&)> tune;
  };
  const Case cases[] = {
      {"serves one connection", [](sim::SimOptions& o) { o.maxConnections = 1; }},
      {"allows the key for one connection",
       [](sim::SimOptions& o) {
         o.auth = sim::AuthMode::approve;
         o.alwaysAllow = false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackOptions po = packWith([](PackOptions& o) { o.appSize = 600000; });
    po.script = checkingScript(packSpec(po).files);
    servePack(po);
    startApp(inParts());
    auto& s = addSim(c.tune);
    const std::string ip = ipOf(s);
    addSpeaker(s);
    openSupportRequest(ip);
    auto rec = installAndWait(ip);
    EXPECT_EQ(rec["state"], "done") << app_.logOf(ip);
    auto st = s.stats();
    EXPECT_EQ(st.peakPushesAtOnce, 1);
    EXPECT_GT(st.connectionsAccepted, 1) << "transfer connections were tried";
    EXPECT_EQ(passesOf(st), 1);
    EXPECT_EQ(installedOf(st), (std::vector<std::string>{kApp, kHelper}));
    EXPECT_EQ(pushesUnder(st, "/data/local/tmp/tolvex/parts"), 2) << "each package whole";
    EXPECT_LE(st.keysOffered, 1);
    EXPECT_TRUE(st.pendingKeys.empty()) << "no question left on the speaker's screen";
    EXPECT_TRUE(st.protocolErrors.empty());
    EXPECT_EQ(partsLeft(s), "");
    std::vector<int64_t> pct;
    for (const auto& x : seenOf(ip)) {
      if (x.step == "push" && x.arg == "Karaoke 1.3.0") pct.push_back(x.pct);
    }
    ASSERT_GE(pct.size(), 3u) << "the copy's percentage as it goes";
    EXPECT_TRUE(std::is_sorted(pct.begin(), pct.end()));
    EXPECT_EQ(pct.back(), 100);
    stopApp();
    server_->stop();
  }
}

TEST_F(InstallE2E, TenSpeakersAtOnce) {
  servePack(packWith([](PackOptions& o) { o.appSize = 1 << 20; }));
  startApp();
  std::vector<sim::SpeakerSim*> speakers;
  for (int i = 0; i < 10; ++i) speakers.push_back(&addSim());
  for (auto* s : speakers) addSpeaker(*s);
  for (auto* s : speakers) {
    auto r = app_.post("/api/install?ip=" + ipOf(*s) + "&reboot=1");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body, "ok");
  }
  for (auto* s : speakers) {
    SCOPED_TRACE(ipOf(*s));
    auto rec = waitDone(ipOf(*s), 60s);
    EXPECT_EQ(rec["state"], "done");
    EXPECT_EQ(rec["appVer"], "1.3.0");
    std::map<std::string, int64_t> installed;
    for (auto& p : s->packages()) installed[p.name] = p.versionCode;
    EXPECT_EQ(installed, (std::map<std::string, int64_t>{{kApp, 130}, {kHelper, 5}}));
    EXPECT_EQ(speakerFile(*s, "/data/local/tmp/tolvex/files/sub/dir/b.conf"), "beta=2\n");
    EXPECT_EQ(s->stats().reboots, 1);
  }
  for (const char* f : {"/files/karaoke.apk", "/files/helper.apk", "/files/tv.apk", "/files/a.conf",
                        "/files/big.bin", "/files/install.sh"}) {
    EXPECT_EQ(server_->count(f), 1u) << f;
  }
  EXPECT_EQ(logFiles().size(), 10u);
}

}  // namespace
}  // namespace tolvex
