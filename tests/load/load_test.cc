// Fifty speakers at once: the program (its own process) finds fifty simulated speakers on a
// private LAN with its own sweep, then installs the pack on all of them at once, as a shop
// upgrading a whole delivery would, while a client polls /api/state ten times a second and
// sweeps are asked for again and again. Every install must end "done" within a deadline (a
// deadlock ends nothing), the state document must keep answering in time, and the program's
// peak memory and thread count must stay under their bounds.
//
// The speakers are found by the program's sweeps rather than added by address: a sweep is the
// heavier road (128 connection workers over the whole /24 and one probe per speaker at once),
// and the sweeps asked for during the installs meet the busy records of the running installs.
//
// The test runs in a network namespace of its own (tests/support/in-netns.sh); the speakers
// listen in a second one behind a veth link (support/netns.h), the release server on this one's
// loopback. Its figures go to one line of output ("[load] ..."), recorded in bench/load/README.md,
// and as figure lines with the bounds below as their goals (scripts/bench.sh).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "hostile/arena.h"
#include "support/figure.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/process.h"

namespace tolvex::load {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hostile::kMiB;
using hostile::Program;
using hostile::StatePoller;

constexpr size_t kSpeakers = 50;

// The LAN: the PC has 192.168.77.10 on pc0; speaker i listens on 192.168.77.(100 + i):30010.
constexpr int kFirstHost = 100;
std::string speakerIp(size_t i) { return fmt::format("192.168.77.{}", kFirstHost + i); }

// Every message a speaker receives is handled this long after it arrives, as over Wi-Fi.
constexpr auto kLinkRtt = 3ms;

// The page polls once a second; this client ten times as often, over one keep-alive connection.
constexpr auto kPollEvery = 100ms;
// While the installs run, a sweep is asked for this often (the program runs one at a time).
constexpr auto kScanEvery = 1s;

// The sweeps that find every speaker end within this.
constexpr auto kFindDeadline = 60s;
// Every install has ended within this of the first /api/install. It is about three times what a
// sanitized build needs on a loaded two-core machine; an install that hangs (a deadlock, a lost
// wake-up) never ends and fails here.
constexpr auto kInstallDeadline = 180s;

// The state document's answer times while the installs run, on a two-core machine shared with
// other builds, sanitized builds included: the 99th percentile within kStateP99, none later than
// kStateWorst. A document built while installs hold the registry lock across I/O, or that waits
// for a sweep, is slower on many polls and fails the first; a stall fails the second.
constexpr auto kStateP99 = 300ms;
constexpr auto kStateWorst = 2000ms;

// The program's peak resident memory (VmHWM), in MiB for the plain build; sanitized builds get
// the hostile suite's allowance (hostile::peakBound).
constexpr int64_t kPeakMiB = 96;

// The most threads the program may run. What the design allows for fifty speakers: a sweep (128
// connection workers, its producer and its task, one probe per speaker: 180), one task per
// install with its reboot command and a download's idle timer (150), 32 connections of the
// local service, and the few background tasks; with some room, 400. A task that leaks its
// thread, or a sweep that starts beside a running one, passes it.
constexpr int64_t kMaxThreads = 400;

constexpr const char* kApp = "vn.velorin.karaoke";
constexpr const char* kMic = "vn.velorin.mic";

// The bytes of a package file that the simulated package manager accepts.
std::string packageBytes(const fs::path& scratch, const sim::SimPackage& pkg, int64_t size) {
  fs::path file = scratch / (pkg.name + ".apk");
  EXPECT_TRUE(sim::writePackageFile(file, pkg, size).has_value());
  return testing::readAll(file);
}

// A new version of the speaker application (the speakers have an older one) and a package they
// lack, three configuration files and a setup script that reports six steps over three seconds.
packserver::PackSpec loadPack(const fs::path& scratch) {
  packserver::PackSpec layout;
  layout.ver = "9.0";
  layout.apks.push_back(
      {kApp,
       "Karaoke",
       90,
       "9.0",
       0,
       {"karaoke.apk", packageBytes(scratch, {kApp, 90, "9.0", "velorin", 0}, 256 * 1024)}});
  layout.apks.push_back(
      {kMic,
       "Mic",
       12,
       "1.2",
       0,
       {"mic.apk", packageBytes(scratch, {kMic, 12, "1.2", "velorin", 0}, 256 * 1024)}});
  layout.files.push_back({"a.conf", "alpha=1\n", "a.conf"});
  layout.files.push_back({"b.conf", std::string(20000, 'b'), "eq/b.conf"});
  layout.files.push_back({"c.conf", "gamma=3\n", "c.conf"});
  layout.script = packserver::FileSpec{"install.sh",
                                       "#!/bin/sh\n"
                                       "for step in disable settings mic data system post; do\n"
                                       "  echo \"@STEP $step\"\n"
                                       "  sleep 0.5\n"
                                       "done\n"
                                       "echo '@DONE'\n"};
  return layout;
}

// The value below which a share `q` of `values` lies (nearest rank); 0 for none.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// What the poller's documents showed while the installs ran.
struct Watched {
  std::mutex mu;  // guards everything below
  // The first end ("done", or "fail <err>: <errArg>") seen for each speaker, and when.
  std::map<std::string, std::string> end;
  Clock::time_point lastEnd;
  int sweepsBesideInstalls = 0;  // documents with a sweep running and a speaker "busy"
  int64_t firstRound = -1, lastRound = -1;

  void take(const nlohmann::json& doc) {
    std::lock_guard lock(mu);
    int64_t round = doc.value("round", int64_t{-1});
    if (firstRound < 0) firstRound = round;
    lastRound = round;
    bool busy = false;
    for (const auto& s : doc["speakers"]) {
      std::string state = s.value("state", "");
      busy = busy || state == "busy";
      if (state != "done" && state != "fail") continue;
      std::string ip = s.value("ip", "");
      if (end.contains(ip)) continue;
      end[ip] = state == "done"
                    ? state
                    : fmt::format("fail {}: {}", s.value("err", ""), s.value("errArg", ""));
      lastEnd = Clock::now();
    }
    if (busy && doc.value("scanning", false)) ++sweepsBesideInstalls;
  }
};

class FiftySpeakers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::inPrivateNetns())
        << "the load test sweeps a LAN: run it in a network namespace of its own "
           "(tests/support/in-netns.sh)";
    work_ = testing::tempDir("load");
    fs::create_directories(work_ / "home");
    lan_ = std::make_unique<testing::PrivateLan>();
    std::vector<std::string> theirs;
    for (size_t i = 0; i < kSpeakers; ++i) theirs.push_back(speakerIp(i) + "/24");
    lan_->link("pc0", {"192.168.77.10/24"}, "lan0", theirs);

    std::vector<std::string> failed;
    lan_->inLan([&] {
      for (size_t i = 0; i < kSpeakers; ++i) {
        sim::SimOptions o;
        o.listenHost = speakerIp(i);
        o.port = 30010;
        o.auth = sim::AuthMode::approve;
        o.rtt = kLinkRtt;
        o.root = work_ / fmt::format("speaker-{}", i);
        o.identity.serial = fmt::format("LOAD{:02}", i);
        o.identity.wlan0Mac = fmt::format("02:1a:11:f0:01:{:02x}", i);
        o.packages = {{kApp, 80, "8.0", "velorin", 0}};
        sims_.push_back(std::make_unique<sim::SpeakerSim>(o));
        if (auto st = sims_.back()->start(); !st) failed.push_back(o.listenHost);
      }
    });
    ASSERT_TRUE(failed.empty()) << "speakers that did not start: " << failed.front();

    fs::create_directories(work_ / "scratch");
    packserver::writePackFolder(work_ / "pack", loadPack(work_ / "scratch"));
    pack_ = std::make_unique<packserver::PackServer>(work_ / "pack");
    ASSERT_TRUE(pack_->ok());
    program_ = std::make_unique<Program>(
        (work_ / "home").string(), std::vector<std::string>{"-nobrowser", "-base", pack_->base()},
        testing::buildDir() + "/tests/load_program");
    ASSERT_TRUE(program_->ready()) << program_->output();
  }

  void TearDown() override {
    poller_.reset();
    program_.reset();
    sims_.clear();
    if (pack_) pack_->stop();
    lan_.reset();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  httplib::Result post(const std::string& path) {
    httplib::Client c("127.0.0.1", program_->port());
    c.set_read_timeout(30s);
    return c.Post(path, "", "text/plain");
  }

  nlohmann::json state() {
    httplib::Client c("127.0.0.1", program_->port());
    c.set_read_timeout(30s);
    auto r = c.Get("/api/state");
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  // Asks for sweeps, one after the other, until every speaker is "found" and no sweep runs.
  void findAll() {
    int64_t asked = -1;
    size_t found = 0;
    bool all = testing::waitFor(
        [&] {
          auto doc = state();
          if (!doc.is_object()) return false;
          found = std::count_if(doc["speakers"].begin(), doc["speakers"].end(),
                                [](const auto& s) { return s.value("state", "") == "found"; });
          bool scanning = doc.value("scanning", false);
          if (found == kSpeakers && !scanning) return true;
          int64_t round = doc.value("round", int64_t{0});
          if (!scanning && round != asked) {
            post("/api/scan");
            asked = round;
          }
          return false;
        },
        kFindDeadline);
    ASSERT_TRUE(all) << "the sweeps found " << found << " of " << kSpeakers << " speakers";
  }

  fs::path work_;
  std::unique_ptr<testing::PrivateLan> lan_;
  std::vector<std::unique_ptr<sim::SpeakerSim>> sims_;
  std::unique_ptr<packserver::PackServer> pack_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<StatePoller> poller_;
};

// Asks for a sweep every kScanEvery, from a thread of its own, until stopped.
class Sweeper {
 public:
  explicit Sweeper(std::function<void()> ask) {
    thread_ = std::thread([this, ask = std::move(ask)] {
      std::unique_lock lock(mu_);
      do {
        lock.unlock();
        ask();
        lock.lock();
      } while (!cv_.wait_for(lock, kScanEvery, [this] { return stopping_; }));
    });
  }
  ~Sweeper() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// The run's figures for scripts/bench.sh, each held against the bound this test checks.
void printFigures(const Watched& watched, double wall, const StatePoller::Figures& f, double p50,
                  double p99, int64_t peak, int64_t peakLimit) {
  using testing::Goal;
  using testing::printFigure;
  using Ms = std::chrono::duration<double, std::milli>;
  const auto done = std::count_if(watched.end.begin(), watched.end.end(),
                                  [](const auto& e) { return e.second == "done"; });
  const std::string all = fmt::format("{} installs at once", kSpeakers);
  printFigure(all + ": done", static_cast<double>(done), "", 0, Goal::atLeastOf(kSpeakers));
  printFigure(all + ": first request to last \"done\"", wall, "s", 1,
              Goal::atMostOf(static_cast<double>(kInstallDeadline.count())));
  printFigure(all + ": /api/state p50", p50, "ms", 1);
  printFigure(all + ": /api/state p99", p99, "ms", 1, Goal::atMostOf(Ms(kStateP99).count()));
  printFigure(all + ": /api/state slowest", Ms(f.worst).count(), "ms", 0,
              Goal::atMostOf(Ms(kStateWorst).count()));
  printFigure(all + ": state requests unanswered", f.failures, "", 0, Goal::atMostOf(0));
  printFigure(all + ": peak memory", static_cast<double>(peak) / kMiB, "MiB", 1,
              Goal::atMostOf(static_cast<double>(peakLimit) / kMiB));
  printFigure(all + ": peak threads", static_cast<double>(f.peakThreads), "", 0,
              Goal::atMostOf(kMaxThreads));
  printFigure(all + ": sweeps during the installs",
              static_cast<double>(watched.lastRound - watched.firstRound), "", 0);
}

TEST_F(FiftySpeakers, AllInstalledAtOnceWhileThePagePollsAndSweepsRepeat) {
  findAll();
  if (HasFatalFailure()) return;

  // The program at rest, every speaker found: the threads it keeps.
  const int64_t restingThreads = program_->threads();

  Watched watched;
  poller_ = std::make_unique<StatePoller>(*program_, kPollEvery,
                                          [&](const nlohmann::json& doc) { watched.take(doc); });
  const auto t0 = Clock::now();
  Sweeper sweeper([this] { post("/api/scan"); });
  std::vector<std::string> answers(kSpeakers);
  {
    std::vector<std::thread> posts;
    for (size_t i = 0; i < kSpeakers; ++i) {
      posts.emplace_back([&, i] {
        auto r = post("/api/install?ip=" + speakerIp(i) + "&reboot=1");
        answers[i] = r ? r->body : "no answer: " + httplib::to_string(r.error());
      });
    }
    for (auto& t : posts) t.join();
  }
  for (size_t i = 0; i < kSpeakers; ++i) EXPECT_EQ(answers[i], "ok") << speakerIp(i);

  bool ended = testing::waitFor(
      [&] {
        std::lock_guard lock(watched.mu);
        return watched.end.size() == kSpeakers;
      },
      kInstallDeadline);
  sweeper.stop();
  poller_->stop();
  const StatePoller::Figures f = poller_->figures();
  const int64_t peak = program_->statusBytes("VmHWM");

  // Once the installs and sweeps have ended and their connections are closed, the program is
  // back to the threads it had at rest: no task has left one behind.
  int64_t threadsAfter = -1;
  const bool settled = testing::waitFor(
      [&] {
        threadsAfter = program_->threads();  // before this look's own connection opens
        auto doc = state();
        return doc.is_object() && !doc.value("scanning", true) && threadsAfter <= restingThreads;
      },
      30s);

  std::lock_guard lock(watched.mu);
  const double wall = std::chrono::duration<double>(watched.lastEnd - t0).count();
  const double p50 = percentile(f.answerMs, 0.50);
  const double p99 = percentile(f.answerMs, 0.99);
  std::string line = fmt::format(
      "[load] {} speakers: {} of them done in {:.1f} s; /api/state p50 {:.1f} ms, p99 {:.1f} ms, "
      "worst {} ms over {} polls ({} unanswered); peak memory {:.1f} MiB; peak threads {} ({} at "
      "rest before, {} after); {} sweeps during the installs",
      kSpeakers,
      std::count_if(watched.end.begin(), watched.end.end(),
                    [](const auto& e) { return e.second == "done"; }),
      wall, p50, p99, f.worst.count(), f.polls, f.failures, static_cast<double>(peak) / kMiB,
      f.peakThreads, restingThreads, threadsAfter, watched.lastRound - watched.firstRound);
  std::cout << line << std::endl;
  RecordProperty("figures", line);
  const int64_t peakLimit = hostile::peakBound({"FiftySpeakers", kPeakMiB, {}});
  printFigures(watched, wall, f, p50, p99, peak, peakLimit);

  EXPECT_TRUE(ended) << "only " << watched.end.size() << " of " << kSpeakers
                     << " installs ended within " << kInstallDeadline.count() << " s";
  for (size_t i = 0; i < kSpeakers; ++i) {
    auto it = watched.end.find(speakerIp(i));
    EXPECT_EQ(it == watched.end.end() ? "no end" : it->second, "done") << speakerIp(i);
  }

  EXPECT_EQ(f.failures, 0) << "state requests went unanswered";
  EXPECT_GT(f.polls, 0);
  const double p99Bound = std::chrono::duration<double, std::milli>(kStateP99).count();
  EXPECT_LE(p99, p99Bound);
  EXPECT_LE(f.worst, kStateWorst);
  EXPECT_TRUE(f.badPct.empty()) << "pct out of range: " << f.badPct.front();
  EXPECT_FALSE(f.runaway);
  EXPECT_GT(peak, 0) << "the program is gone";
  EXPECT_LE(peak, hostile::peakBound({"FiftySpeakers", kPeakMiB, {}}))
      << "peak " << peak / kMiB << " MiB";
  EXPECT_LE(f.peakThreads, kMaxThreads);
  EXPECT_TRUE(settled) << threadsAfter << " threads after the run, " << restingThreads
                       << " at rest before it";
  EXPECT_GT(watched.sweepsBesideInstalls, 0) << "no sweep ran while the installs did";

  // What the speakers and the saved logs show.
  for (size_t i = 0; i < kSpeakers; ++i) {
    SCOPED_TRACE(speakerIp(i));
    sim::SimStats st = sims_[i]->stats();
    EXPECT_TRUE(st.protocolErrors.empty()) << st.protocolErrors.front();
    EXPECT_GE(st.reboots, 1);
    std::map<std::string, int64_t> have;
    for (const auto& p : sims_[i]->packages()) have[p.name] = p.versionCode;
    EXPECT_EQ(have[kApp], 90);
    EXPECT_EQ(have[kMic], 12);
  }
  std::set<std::string> passed;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work_ / "home" / "Sorvane-Tolvex" / "logs", ec)) {
    if (testing::readAll(e.path()).ends_with(" PASS\n")) passed.insert(e.path().filename());
  }
  EXPECT_EQ(passed.size(), kSpeakers) << "saved logs ending in PASS";
}

}  // namespace
}  // namespace tolvex::load
