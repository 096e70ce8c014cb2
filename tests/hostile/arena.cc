#include "hostile/arena.h"

#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <cmath>
#include <iostream>

#include "support/raw_http.h"

namespace tolvex::hostile {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// State documents larger than this are timed and measured but not read by the test.
constexpr size_t kReadableDocument = 8 * kMiB;

std::string programPath() { return testing::buildDir() + "/tests/hostile_program"; }

}  // namespace

std::map<std::string, std::string> programEnv(const std::string& home) {
  std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", home}};
#ifdef TOLVEX_SANITIZED
  const char* given = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(given != nullptr ? given : "") + ":quarantine_size_mb=16";
#endif
  return env;
}

int64_t peakBound(const Attack& a) {
#if defined(__SANITIZE_THREAD__)
  return (3 * a.peakMiB + 128) * kMiB;
#elif defined(TOLVEX_SANITIZED)
  return (2 * a.peakMiB + 64) * kMiB;
#else
  return a.peakMiB * kMiB;
#endif
}

Program::Program(const std::string& home, std::vector<std::string> args, std::string path) {
  args.insert(args.begin(), path.empty() ? programPath() : std::move(path));
  child_ = std::make_unique<testing::Child>(args, programEnv(home));
  const std::string portFile = home + "/Sorvane-Tolvex/port.txt";
  testing::waitFor(
      [&] {
        auto text = testing::readFile(portFile);
        int port = 0;
        if (!text || text->empty()) return false;
        std::from_chars(text->data(), text->data() + text->size(), port);
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(1s);
        auto r = c.Get("/api/hello");
        if (!r || r->status != 200) return false;
        port_ = port;
        return true;
      },
      30s);
}

Program::~Program() {
  child_->kill(SIGKILL);
  child_->wait(10s);
}

int64_t Program::statusBytes(const std::string& key) const {
  auto kib = testing::procStatus(static_cast<pid_t>(child_->pid()), key);
  return kib ? *kib * 1024 : -1;
}

int64_t Program::threads() const {
  return testing::procStatus(static_cast<pid_t>(child_->pid()), "Threads").value_or(-1);
}

StatePoller::StatePoller(Program& program, std::chrono::milliseconds every, Watch watch)
    : program_(program), every_(every), watch_(std::move(watch)) {
  thread_ = std::thread([this] { run(); });
}

void StatePoller::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

StatePoller::Figures StatePoller::figures() {
  std::lock_guard lock(mu_);
  return figures_;
}

nlohmann::json StatePoller::latest() {
  std::lock_guard lock(mu_);
  return latest_;
}

void StatePoller::take(const std::string& body) {
  nlohmann::json doc;
  std::vector<std::string> bad;
  if (body.size() <= kReadableDocument) {
    doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_object()) {
      for (const auto& s : doc["speakers"]) {
        int64_t pct = s.value("pct", int64_t{0});
        if (pct < -1 || pct > 100) bad.push_back(fmt::format("{} {}", s.value("ip", ""), pct));
      }
    }
  }
  if (watch_ && doc.is_object()) watch_(doc);
  std::lock_guard lock(mu_);
  figures_.largestDocument = std::max(figures_.largestDocument, body.size());
  figures_.badPct.insert(figures_.badPct.end(), bad.begin(), bad.end());
  latest_ = doc.is_object() ? std::move(doc) : nlohmann::json();
}

void StatePoller::run() {
  httplib::Client c("127.0.0.1", program_.port());
  c.set_keep_alive(true);
  c.set_read_timeout(60s);
  // Polls start `every_` apart; after an answer slower than that, the next starts at once.
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    auto t0 = std::chrono::steady_clock::now();
    next = std::max(next + every_, t0);
    auto r = c.Get("/api/state");
    auto elapsed = std::chrono::steady_clock::now() - t0;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
    bool answered = r && r->status == 200;
    if (answered) take(r->body);
    int64_t rss = program_.statusBytes("VmRSS");
    if (rss > kRunawayBytes) program_.kill();
    int64_t threads = program_.threads();
    lock.lock();
    if (rss > kRunawayBytes) figures_.runaway = true;
    figures_.peakThreads = std::max(figures_.peakThreads, threads);
    if (!answered) {
      ++figures_.failures;
    } else {
      ++figures_.polls;
      figures_.worst = std::max(figures_.worst, took);
      figures_.answerMs.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
      if (took > kStateLatency) ++figures_.slow;
    }
    wake_.wait_until(lock, next, [this] { return stopping_; });
  }
}

void Arena::SetUp() {
  work_ = testing::tempDir("hostile");
  fs::create_directories(work_ / "home");
  writePack(smallPack());
  pack_ = std::make_unique<packserver::PackServer>(packDir());
  ASSERT_TRUE(pack_->ok());
}

void Arena::TearDown() {
  if (poller_) poller_->stop();
  program_.reset();
  sims_.clear();
  raws_.clear();
  if (support_) support_->stop();
  if (pack_) pack_->stop();
  std::error_code ec;
  fs::remove_all(work_, ec);
}

packserver::PackSpec Arena::smallPack() {
  packserver::PackSpec layout;
  layout.ver = "9.0";
  std::string apk =
      "SIMPKG 1\npackage=vn.velorin.karaoke\nversionCode=90\nversionName=9.0\n"
      "signer=velorin\nminSdk=0\n\n";
  apk.resize(50000, 'p');
  layout.apks.push_back({"vn.velorin.karaoke", "Karaoke", 90, "9.0", 0, {"karaoke.apk", apk}});
  layout.files.push_back({"a.conf", "alpha=1\n", "a.conf"});
  layout.script = packserver::FileSpec{"install.sh", "#!/bin/sh\necho \"@DONE\"\n"};
  return layout;
}

void Arena::writePack(const packserver::PackSpec& layout) {
  packserver::writePackFolder(packDir(), layout);
}

supportserver::SupportServer& Arena::addSupport() {
  support_ = std::make_unique<supportserver::SupportServer>(std::nullopt, 0, pack_->base());
  EXPECT_TRUE(support_->ok());
  return *support_;
}

void Arena::start() {
  std::string base = support_ ? support_->base() : pack_->base();
  program_ = std::make_unique<Program>((work_ / "home").string(),
                                       std::vector<std::string>{"-nobrowser", "-base", base});
  ASSERT_TRUE(program_->ready()) << program_->output();
  poller_ = std::make_unique<StatePoller>(*program_);
}

sim::SpeakerSim& Arena::addSim(const std::function<void(sim::SimOptions&)>& tune) {
  sim::SimOptions o;
  o.listenHost = "127.0.0." + std::to_string(20 + sims_.size());
  o.root = work_ / ("speaker-" + std::to_string(sims_.size()));
  o.identity.serial = "SIM" + std::to_string(sims_.size());
  if (tune) tune(o);
  sims_.push_back(std::make_unique<sim::SpeakerSim>(o));
  EXPECT_TRUE(sims_.back()->start().has_value());
  return *sims_.back();
}

RawSpeaker& Arena::addRaw(std::function<void(PeerConn&)> script) {
  std::string ip = "127.0.0." + std::to_string(60 + raws_.size());
  raws_.push_back(std::make_unique<RawSpeaker>(ip, std::move(script)));
  return *raws_.back();
}

httplib::Result Arena::get(const std::string& path) {
  httplib::Client c("127.0.0.1", port());
  c.set_read_timeout(60s);
  return c.Get(path);
}

httplib::Result Arena::post(const std::string& path) {
  httplib::Client c("127.0.0.1", port());
  c.set_read_timeout(60s);
  return c.Post(path, "", "text/plain");
}

void Arena::add(const std::string& address) {
  auto r = post("/api/add?ip=" + address);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

void Arena::install(const std::string& ip) {
  auto r = post("/api/install?ip=" + ip + "&reboot=0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

void Arena::askSupport(const std::string& ip) {
  auto r = post("/api/ci?ip=" + ip);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

nlohmann::json Arena::record(const std::string& ip) {
  if (!poller_) return nullptr;
  auto doc = poller_->latest();
  if (!doc.is_object()) return nullptr;
  for (const auto& s : doc["speakers"]) {
    if (s["ip"] == ip) return s;
  }
  return nullptr;
}

nlohmann::json Arena::freshRecord(const std::string& ip) {
  auto r = get("/api/state");
  if (!r || r->status != 200) return nullptr;
  auto doc = nlohmann::json::parse(r->body, nullptr, false);
  if (!doc.is_object()) return nullptr;
  for (const auto& s : doc["speakers"]) {
    if (s["ip"] == ip) return s;
  }
  return nullptr;
}

nlohmann::json Arena::waitState(const std::string& ip, const std::vector<std::string>& states,
                                std::chrono::milliseconds limit,
                                const std::function<void()>& each) {
  auto inStates = [&](const nlohmann::json& rec) {
    return std::find(states.begin(), states.end(), rec["state"]) != states.end();
  };
  return waitRecord(ip, inStates, "its end", limit, each);
}

nlohmann::json Arena::waitRecord(const std::string& ip,
                                 const std::function<bool(const nlohmann::json& record)>& cond,
                                 const std::string& what, std::chrono::milliseconds limit,
                                 const std::function<void()>& each) {
  nlohmann::json rec;
  bool reached = testing::waitFor(
      [&] {
        if (each) each();
        rec = record(ip);
        return !rec.is_null() && cond(rec);
      },
      limit * kSlowdown);
  std::string seen = rec.dump();
  if (seen.size() > 2000) seen = seen.substr(0, 2000) + "...";
  EXPECT_TRUE(reached) << ip << " did not reach " << what << " within "
                       << (limit * kSlowdown).count() << " ms: " << seen;
  return reached ? rec : nlohmann::json();
}

nlohmann::json Arena::packState() {
  if (!poller_) return nullptr;
  auto doc = poller_->latest();
  return doc.is_object() ? doc["pack"] : nlohmann::json();
}

void Arena::judge(const Attack& a, const std::string& end) {
  ASSERT_TRUE(poller_) << "the attack did not start the program";
  poller_->stop();
  StatePoller::Figures f = poller_->figures();
  int64_t peak = program_->statusBytes("VmHWM");
  int64_t bound = peakBound(a);
  std::string row = fmt::format(
      "| {} | {:.1f} MiB (bound {} MiB) | {} threads | {} polls: {} over {} ms, worst {} ms, {} "
      "unanswered | {:.1f} KiB | {} |",
      a.name, static_cast<double>(peak) / kMiB, bound / kMiB, f.peakThreads, f.polls, f.slow,
      kStateLatency.count(), f.worst.count(), f.failures,
      static_cast<double>(f.largestDocument) / 1024, end);
  std::cout << "[hostile] " << row << std::endl;
  RecordProperty("row", row);

  EXPECT_FALSE(f.runaway) << "the program passed " << kRunawayBytes / kMiB << " MiB";
  EXPECT_GT(f.polls, 0);
  EXPECT_EQ(f.failures, 0) << "state requests went unanswered";
  const int slowAllowed = static_cast<int>(std::ceil(kSlowShare * f.polls));
  EXPECT_LE(f.slow, slowAllowed) << f.slow << " of " << f.polls << " state requests took over "
                                 << kStateLatency.count() << " ms";
  EXPECT_LE(f.worst, kStateStall) << "a state request took " << f.worst.count() << " ms";
  EXPECT_TRUE(f.badPct.empty()) << "pct out of range: " << f.badPct.front();
  EXPECT_GT(peak, 0) << "the program is gone";
  EXPECT_LE(peak, bound) << "peak " << peak / kMiB << " MiB";
}

}  // namespace tolvex::hostile
