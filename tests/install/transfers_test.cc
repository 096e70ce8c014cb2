// The transfers of a pass against the speaker simulator: files whole, in parts, staged and
// moved into place, on several connections or on the pass's own alone; a push that fails, a
// cache file shorter than its size, a join the speaker cannot make, and a stop.
#include "install/transfers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>

#include "adb/key.h"
#include "speaker-sim/sim.h"
#include "support/files.h"
#include "support/process.h"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kPart = 65536;

const adb::RsaKey& testKey() {
  static adb::RsaKey key = *adb::generateKey();
  return key;
}

std::string pseudoRandom(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The program's transfer connections go to the installs under way in even shares, never more
// than are left, and come back.
TEST(TransferBudget, EvenSharesOfWhatIsLeft) {
  struct Case {
    int installs, want, taken;
  };
  const Case cases[] = {{0, 8, 8},  {1, 8, 8},  {4, 8, 8},   {5, 8, 6}, {20, 8, 1},
                        {32, 8, 1}, {33, 8, 0}, {1, 40, 32}, {1, 0, 0}, {1, -3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.installs << " installs, " << c.want << " wanted");
    TransferBudget budget(32);
    for (int i = 0; i < c.installs; ++i) budget.enter();
    EXPECT_EQ(budget.take(c.want), c.taken);
    budget.give(c.taken);
    for (int i = 0; i < c.installs; ++i) budget.leave();
  }
  TransferBudget budget(32);
  EXPECT_EQ(budget.take(30), 30);
  EXPECT_EQ(budget.take(8), 2) << "no more than are left";
  budget.give(32);
  EXPECT_EQ(budget.take(40), 32);
}

class TransfersTest : public ::testing::Test {
 protected:
  void SetUp() override { work_ = testing::tempDir("transfers"); }
  void TearDown() override {
    if (sim_) {
      auto errors = sim_->stats().protocolErrors;
      EXPECT_TRUE(errors.empty()) << errors.front();
      sim_->stop();
    }
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  sim::SpeakerSim& start(sim::SimOptions o = {}) {
    if (sim_) sim_->stop();
    o.root = work_ / ("speaker-" + std::to_string(++sims_));
    sim_ = std::make_unique<sim::SpeakerSim>(std::move(o));
    EXPECT_TRUE(sim_->start().has_value());
    return *sim_;
  }

  std::shared_ptr<adb::Adb> connect() {
    auto a = adb::adbConnect(sim_->address(), testKey(), 2s, 2s);
    EXPECT_TRUE(a) << a.error().message;
    return a ? *a : nullptr;
  }

  // Transfer connections as the pass opens them.
  Transfers::Connect connector() {
    return [this]() -> Result<std::shared_ptr<adb::Adb>> {
      return adb::adbConnect(sim_->address(), testKey(), 2s, 2s, {}, adb::KeyOffer::never);
    };
  }

  // Transfer connections handed out only once `n` of them are open (or 10 s have passed), so that
  // their pushes begin together however long each one took to connect.
  Transfers::Connect connectorOpeningTogether(int n) {
    struct Gate {
      std::mutex mu;
      std::condition_variable open;
      int left;
    };
    auto gate = std::make_shared<Gate>();
    gate->left = n;
    return [this, gate]() -> Result<std::shared_ptr<adb::Adb>> {
      auto a = adb::adbConnect(sim_->address(), testKey(), 2s, 2s, {}, adb::KeyOffer::never);
      std::unique_lock lock(gate->mu);
      if (--gate->left <= 0) gate->open.notify_all();
      gate->open.wait_for(lock, 10s, [&] { return gate->left <= 0; });
      return a;
    };
  }

  // A cache file of `size` bytes of its own.
  fs::path local(const std::string& name, size_t size) {
    fs::path p = work_ / "cache" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << pseudoRandom(size, static_cast<uint32_t>(size + 7));
    return p;
  }

  std::string onSpeaker(const std::string& path) {
    auto hp = sim_->hostPath(path);
    return hp ? testing::readAll(*hp) : "<outside>";
  }
  bool existsOnSpeaker(const std::string& path) {
    auto hp = sim_->hostPath(path);
    return hp && fs::exists(*hp);
  }

  fs::path work_;
  int sims_ = 0;
  std::unique_ptr<sim::SpeakerSim> sim_;
};

// Every file ends up whole at its place with its mode, however many connections carry it: a
// large one in as many parts as there are connections (at least kPart each), joined on the
// speaker; a staged one appears at its place only once awaited; no part is left behind. The
// connections are given back to the budget.
TEST_F(TransfersTest, EveryFileArrivesWholeInItsPlace) {
  struct Case {
    int connections;
    int bigParts;  // 500,000 bytes: at most 7 parts of kPart
  };
  const Case cases[] = {{0, 1}, {1, 1}, {3, 3}, {7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connections);
    sim::SpeakerSim& sim = start();
    auto main = connect();
    ASSERT_NE(main, nullptr);
    struct File {
      std::string name;
      size_t size;
      std::string remote;
      int mode;
      bool staged, mayPart;
    };
    const File files[] = {
        {"big", 500000, "/data/local/tmp/tolvex/files/sub/big.bin", 0644, false, true},
        {"pkg", 300000, "/data/local/tmp/tolvex/app.apk", 0644, true, true},
        {"small", 1000, "/data/local/tmp/tolvex/files/small.cfg", 0644, false, true},
        {"empty", 0, "/data/local/tmp/tolvex/files/empty.cfg", 0644, false, true},
        {"script", 200000, "/data/local/tmp/tolvex/install.sh", 0755, false, false},
    };
    TransferBudget budget(c.connections);
    ASSERT_TRUE(main->Shell("mkdir -p /data/local/tmp/tolvex/files/sub").has_value());
    {
      Transfers t(*main, connector(), budget.take(c.connections), budget, kPart);
      std::vector<size_t> ids;
      for (const auto& f : files) {
        ids.push_back(t.add({local(f.name, f.size), static_cast<int64_t>(f.size), f.remote, f.mode,
                             f.staged, f.mayPart}));
      }
      t.seal();
      auto big = t.await(ids[0], {});
      ASSERT_TRUE(big.has_value()) << big.error().message;
      EXPECT_FALSE(existsOnSpeaker(files[1].remote)) << "a staged file waits for its turn";
      for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(files[i].name);
        auto st = t.await(ids[i], {});
        ASSERT_TRUE(st.has_value()) << st.error().message;
        EXPECT_EQ(onSpeaker(files[i].remote), testing::readAll(work_ / "cache" / files[i].name));
        EXPECT_EQ(modeOf(*sim.hostPath(files[i].remote)), static_cast<unsigned>(files[i].mode));
      }
      EXPECT_TRUE(t.await(ids[1], {}).has_value()) << "awaiting again changes nothing";
    }
    EXPECT_EQ(budget.take(100), c.connections);
    EXPECT_EQ(main->Shell("ls /data/local/tmp/tolvex/parts").value_or("?"), "")
        << "no part is left behind";
    auto st = sim.stats();
    int bigPushes = 0;
    for (const auto& p : st.pushes) {
      EXPECT_TRUE(p.ok) << p.path;
      bigPushes +=
          p.path.starts_with("/data/local/tmp/tolvex/parts/0.") || p.path == files[0].remote;
    }
    EXPECT_EQ(bigPushes, c.bigParts);
    if (c.connections <= 1) {
      EXPECT_EQ(st.peakPushesAtOnce, 1);
    } else {
      EXPECT_GE(st.peakPushesAtOnce, 2);
    }
    main->Close();
  }
}

// With no transfer connection to be had, the waiting pass pushes its file itself on its own
// connection, one push at a time, and tells the progress as the bytes arrive.
TEST_F(TransfersTest, WithoutTransferConnectionsTheFileGoesOnThePassConnection) {
  struct Case {
    const char* name;
    int maxConnections;  // of the speaker
    bool connectFails;
  };
  const Case cases[] = {{"the speaker serves one connection", 1, false},
                        {"no connection opens", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimOptions o;
    o.maxConnections = c.maxConnections;
    sim::SpeakerSim& sim = start(o);
    auto main = connect();
    ASSERT_NE(main, nullptr);
    Transfers::Connect opener = connector();
    if (c.connectFails) {
      opener = []() -> Result<std::shared_ptr<adb::Adb>> { return fail("dial refused"); };
    }
    TransferBudget budget(7);
    Transfers t(*main, opener, budget.take(7), budget, kPart);
    const std::string remote = "/data/local/tmp/tolvex/app.apk";
    size_t id = t.add({local("pkg", 700000), 700000, remote, 0644, true, true});
    t.seal();
    std::vector<int64_t> seen;
    auto st = t.await(id, {}, [&](int64_t bytes, int64_t all) {
      EXPECT_EQ(bytes, all);
      if (seen.empty() || seen.back() != bytes) seen.push_back(bytes);
    });
    ASSERT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(onSpeaker(remote), testing::readAll(work_ / "cache" / "pkg"));
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 700000);
    EXPECT_GE(seen.size(), 3u) << "progress as it goes, not only at the end";
    auto stats = sim.stats();
    EXPECT_EQ(stats.peakPushesAtOnce, 1);
    EXPECT_EQ(stats.pushes.size(), 1u) << "one push of the whole file";
    if (c.maxConnections == 1) {
      EXPECT_GE(stats.connectionsRefused, 1);
    }
    main->Close();
  }
}

// A wait's progress counts the bytes of every part of its file, on whichever connection each is
// under way, and beside them the bytes of every transfer of the pass, also of the file moving
// on another connection meanwhile.
TEST_F(TransfersTest, AWaitsProgressCountsEveryTransferInFlight) {
  sim::SimOptions o;
  o.rtt = 2ms;  // one message per 2 ms on each connection
  sim::SpeakerSim& sim = start(o);
  auto main = connect();
  ASSERT_NE(main, nullptr);
  TransferBudget budget(3);
  Transfers t(*main, connectorOpeningTogether(3), budget.take(3), budget, kPart);
  // The file takes one connection for at least 2 s (1024 messages of 4 KiB), the package's first
  // two parts the others, and its third part whichever of those is free first: every byte of the
  // package arrives while the file is under way, however the machine schedules the pushes.
  constexpr int64_t kFile = 4 << 20;
  t.add({local("file", kFile), kFile, "/data/local/tmp/tolvex/a.cfg", 0644, false, false});
  size_t pkg = t.add({local("pkg", 600000), 600000, "/data/local/tmp/tolvex/app.apk", 0644,
                      /*staged=*/true, /*mayPart=*/true});
  t.seal();
  std::vector<std::pair<int64_t, int64_t>> seen;  // the package's bytes, all bytes
  auto st = t.await(pkg, {}, [&](int64_t item, int64_t all) { seen.emplace_back(item, all); });
  ASSERT_TRUE(st.has_value()) << st.error().message;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, 600000);
  EXPECT_LT(seen.back().second, 600000 + kFile) << "the package's wait ends before the file's";
  bool besideTheFile = false;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(seen[i].first, seen[i].second);
    if (i > 0) {
      EXPECT_GE(seen[i].first, seen[i - 1].first);
      EXPECT_GE(seen[i].second, seen[i - 1].second);
    }
    const int64_t others = seen[i].second - seen[i].first;
    besideTheFile |= seen[i].first > 0 && others > 0;
  }
  EXPECT_TRUE(besideTheFile) << "the file's bytes counted while both were under way";
  auto stats = sim.stats();
  int parts = 0;
  for (const auto& p : stats.pushes) parts += p.path.starts_with("/data/local/tmp/tolvex/parts/1.");
  EXPECT_EQ(parts, 3);
  EXPECT_GE(stats.peakPushesAtOnce, 3);
  EXPECT_EQ(onSpeaker("/data/local/tmp/tolvex/app.apk"), testing::readAll(work_ / "cache" / "pkg"));
  main->Close();
}

// A failure of any transfer is the failure of every wait from then on, whichever file it was;
// a join the speaker cannot make is an error of the file's own wait.
TEST_F(TransfersTest, FailuresAreTheErrorsOfTheWaits) {
  struct Case {
    const char* name;
    std::function<void(sim::SpeakerSim&)> before;
    int64_t size;       // the size given for the first file
    size_t localBytes;  // the size of its cache file
    std::string remote;
    bool staged, mayPart;
    std::string error;  // its start
  };
  const Case cases[] = {
      {"the speaker cannot write the file",
       [](sim::SpeakerSim& s) {
         fs::create_directories(*s.hostPath("/data/local/tmp/tolvex/files/a.cfg"));
       },
       300000, 300000, "/data/local/tmp/tolvex/files/a.cfg", false, false,
       "push failed: Is a directory"},
      {"a cache file shorter than its size",
       {},
       300000,
       200000,
       "/data/local/tmp/tolvex/x.cfg",
       false,
       true,
       "read source: I/O error"},
      {"a file in parts joined where a folder is",
       [](sim::SpeakerSim& s) {
         fs::create_directories(*s.hostPath("/data/local/tmp/tolvex/files/a.cfg"));
       },
       300000, 300000, "/data/local/tmp/tolvex/files/a.cfg", false, true,
       "joining /data/local/tmp/tolvex/files/a.cfg: drwxr-xr-x root     root              "},
      {"a staged file that cannot be moved into place",
       {},
       300000,
       300000,
       "/system/app/x.apk",
       true,
       true,
       "joining /system/app/x.apk: failed on '/data/local/tmp/tolvex/parts/0.0' - Read-only file "
       "system\n/system/app/x.apk: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SpeakerSim& sim = start();
    if (c.before) c.before(sim);
    auto main = connect();
    ASSERT_NE(main, nullptr);
    TransferBudget budget(3);
    Transfers t(*main, connector(), budget.take(3), budget, kPart);
    size_t first = t.add({local("a", c.localBytes), c.size, c.remote, 0644, c.staged, c.mayPart});
    size_t second = t.add(
        {local("b", 200000), 200000, "/data/local/tmp/tolvex/files/b.cfg", 0644, false, true});
    t.seal();
    auto st = t.await(first, {});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message.starts_with(c.error)) << st.error().message;
    if (c.error.starts_with("push") || c.error.starts_with("read")) {
      auto later = t.await(second, {});
      ASSERT_FALSE(later.has_value());
      EXPECT_EQ(later.error().message, c.error);
    }
    main->Close();
  }
}

// A stop ends a wait for a transfer that does not move within kStopCheck, as the install's
// cancel; the end of the transfers closes their connections, so it does not wait for them.
TEST_F(TransfersTest, AStopEndsTheWait) {
  sim::SimOptions o;
  o.faults = {{"sync:", sim::FaultAction::stall}};
  start(o);
  auto main = connect();
  ASSERT_NE(main, nullptr);
  TransferBudget budget(2);
  std::stop_source stopping;
  auto ended = Clock::now();
  {
    Transfers t(*main, connector(), budget.take(2), budget, kPart);
    size_t id = t.add({local("a", 300000), 300000, "/data/local/tmp/a", 0644, false, true});
    t.seal();
    ASSERT_TRUE(sim_->waitFor([](const sim::SimStats& s) { return s.services.size() >= 2; }, 5s));
    std::atomic<int> asked{0};
    // Requested from its third look on: the wait has begun.
    StopSignal stop(stopping.get_token(), [&] { return ++asked >= 3; });
    auto start = Clock::now();
    auto st = t.await(id, stop);
    EXPECT_GE(asked.load(), 3);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().isFatal());
    EXPECT_EQ(st.error().code, FailCode::cancel);
    EXPECT_LT(Clock::now() - start, 1s);
    ended = Clock::now();
  }
  EXPECT_LT(Clock::now() - ended, 1s);
  EXPECT_EQ(budget.take(100), 2);
  main->Close();
}

}  // namespace
}  // namespace tolvex
