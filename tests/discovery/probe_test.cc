// Probes and speaker information against the speaker simulator on loopback.
#include "discovery/probe.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <thread>

#include "speaker-sim/sim.h"
#include "support/process.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using sim::AuthMode;
using sim::SimIdentity;
using sim::SimOptions;
using sim::SimPackage;
using sim::SpeakerSim;

// Runs `fn` on a thread with a stack of `bytes` and waits for it.
void runWithStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
}

ContextOptions withKeyIn(const std::string& dir) {
  ContextOptions o;
  o.keyFile = dir + "/adbkey.pem";
  return o;
}

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() : dir_(tolvex::testing::tempDir("probe")), ctx_(tasks_, withKeyIn(dir_)) {}
  void SetUp() override { useDiscovery(400ms); }

  // A Discovery whose probes wait `authWait` for the user to allow the key.
  void useDiscovery(std::chrono::milliseconds authWait) {
    DiscoveryTimings t;
    t.probeAuthWait = authWait;
    t.addOpen = 300ms;
    d_ = std::make_unique<Discovery>(ctx_, t);
  }

  std::unique_ptr<SpeakerSim> startSim(SimOptions o) {
    o.root = dir_ + "/speaker" + std::to_string(sims_++);
    auto s = std::make_unique<SpeakerSim>(o);
    EXPECT_TRUE(s->start().has_value());
    return s;
  }

  // A published pack with the given packages (name, version code) and models.
  void setPack(std::vector<std::pair<std::string, int64_t>> apks, std::vector<std::string> models) {
    Pack p;
    p.Ver = "Brivantello 3.2";
    p.Models = std::move(models);
    for (auto& [pkg, vc] : apks) {
      PackApk a;
      a.Pkg = pkg;
      a.VC = vc;
      p.Apks.push_back(a);
    }
    pack_.publish(std::move(p));
  }

  SpeakerFields record(const std::string& ip) {
    auto sp = registry_.find(ip);
    EXPECT_NE(sp, nullptr);
    if (!sp) return {};
    return registry_.copy(*sp);
  }

  void setState(const std::string& ip, int port, const std::string& state) {
    auto sp = registry_.make(ip, port);
    sp->update([&](SpeakerFields& s) {
      s.State = state;
      s.Model = "old";
    });
    registry_.replace(sp);
  }

  std::string dir_;
  int sims_ = 0;
  TaskGroup tasks_;
  Context ctx_;
  Registry& registry_ = ctx_.registry;
  PackState& pack_ = ctx_.pack;
  adb::HostKeys& keys_ = ctx_.keys;
  std::unique_ptr<Discovery> d_;
};

TEST_F(ProbeTest, FoundSpeakerWithIdentityAndPendingUpgrades) {
  SimOptions o;
  o.identity.model = "VK-S1";
  o.identity.serial = "SER123";
  o.identity.eth0Mac = "00:00:00:00:00:00";  // all zeros: passed over for wlan0
  o.identity.wlan0Mac = "02:1a:11:f0:00:07";
  o.identity.sdk = "19";
  o.identity.root = true;
  o.packages = {{"vn.velorin.karaoke", 40, "4.0.1", "maker"},
                {"vn.velorin.player", 9, "1.9", "maker"}};
  auto s = startSim(o);
  setPack({{"vn.velorin.karaoke", 41}, {"vn.velorin.player", 9}, {"vn.velorin.extra", 1}},
          {"VK-S1", "VK-S2"});
  probe(*d_, "127.0.0.1", s->port());
  auto r = record("127.0.0.1");
  EXPECT_EQ(r.State, "found");
  EXPECT_EQ(r.Port, s->port());
  EXPECT_EQ(r.Model, "VK-S1");
  EXPECT_EQ(r.Serial, "SER123");
  EXPECT_EQ(r.Mac, "02:1a:11:f0:00:07");
  EXPECT_EQ(r.SDK, 19);
  EXPECT_TRUE(r.Root);
  EXPECT_EQ(r.AppVer, "4.0.1");
  EXPECT_TRUE(r.Supp);
  EXPECT_EQ(r.Upgrades, 2) << "an older package and a missing one";
  EXPECT_GT(r.Seen, 0);
  EXPECT_EQ(r.Pct, -1);
}

TEST_F(ProbeTest, ReadInfoCases) {
  struct Case {
    const char* name;
    SimIdentity id;
    std::vector<SimPackage> packages;
    std::string mac;
    int64_t sdk;
    bool root;
    std::string appVer;
  };
  auto ident = [](std::string eth0, std::string wlan0, std::string sdk, bool root) {
    SimIdentity i;
    i.eth0Mac = eth0;
    i.wlan0Mac = wlan0;
    i.sdk = sdk;
    i.root = root;
    return i;
  };
  const Case kCases[] = {
      {"eth0 wins",
       ident("a4:5e:60:00:00:01", "02:00:00:00:00:02", "19", true),
       {},
       "a4:5e:60:00:00:01",
       19,
       true,
       ""},
      {"no address files", ident("", "", "17", false), {}, "", 17, false, ""},
      {"zeros only", ident("00:00:00:00:00:00", "", "19", true), {}, "", 19, true, ""},
      {"sdk not a number",
       ident("", "02:00:00:00:00:02", "nineteen", true),
       {},
       "02:00:00:00:00:02",
       0,
       true,
       ""},
      {"app installed",
       ident("", "", "19", true),
       {{"vn.velorin.karaoke", 7, "2.7-beta", "maker"}},
       "",
       19,
       true,
       "2.7-beta"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    o.identity = c.id;
    o.packages = c.packages;
    auto s = startSim(o);
    auto sp = registry_.make("127.0.0.1", s->port());
    auto conn = connectSpeaker(keys_, *sp, 1s, 5s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    ASSERT_TRUE(readInfo(**conn, *sp).has_value());
    SpeakerFields f = registry_.copy(*sp);
    EXPECT_EQ(f.Mac, c.mac);
    EXPECT_EQ(f.SDK, c.sdk);
    EXPECT_EQ(f.Root, c.root);
    EXPECT_EQ(f.AppVer, c.appVer);
    EXPECT_EQ(f.Model, c.id.model);
    EXPECT_EQ(f.Serial, c.id.serial);
    auto missing = installedVersion(**conn, "vn.velorin.none");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, -1);
    (*conn)->Close();
  }
}

TEST_F(ProbeTest, InstalledVersionQuotesThePackageName) {
  SimOptions o;
  o.packages = {{"vn.velorin.karaoke", 1234, "1.2.3.4", "maker"}};
  auto s = startSim(o);
  auto sp = registry_.make("127.0.0.1", s->port());
  auto conn = connectSpeaker(keys_, *sp, 1s, 5s);
  ASSERT_TRUE(conn.has_value());
  auto v = installedVersion(**conn, "vn.velorin.karaoke");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 1234);
  // A name that would break out of the quotes stays one word and finds nothing.
  auto odd = installedVersion(**conn, "x'; touch /data/pwned; echo '");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(*odd, -1);
  auto stats = s->stats();
  ASSERT_FALSE(stats.commands.empty());
  EXPECT_EQ(stats.commands.back(), "dumpsys package 'x'\\''; touch /data/pwned; echo '\\'''");
  EXPECT_FALSE(std::filesystem::exists(s->hostPath("/data/pwned").value()));
  (*conn)->Close();
}

TEST(PackageVersionCode, ReadsTheFirstNumberAfterTheHeader) {
  struct Case {
    const char* name;
    std::string dump;
    int64_t want;
  };
  const std::string head = "Packages:\n  Package [vn.velorin.karaoke] (41c2a):\n    ";
  const Case kCases[] = {
      {"usual", head + "versionCode=120 targetSdk=19\n    versionName=1.2.0\n", 120},
      {"ten digits", head + "versionCode=2147483647 minSdk=19", 2147483647},
      {"eleven digits are no version code", head + "versionCode=21474836470", -1},
      {"no digits, then a number", head + "versionCode= versionCode=x versionCode=7", 7},
      {"at the very end", head + "versionCode=", -1},
      {"only before the header",
       "versionCode=5\n  Package [vn.velorin.karaoke] (41c2a):\n    versionName=1", -1},
      {"no header", "Unable to find package: vn.velorin.karaoke\nversionCode=3", -1},
      {"another package", "  Package [vn.velorin.karaoke.tv] (1):\n versionCode=3", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(packageVersionCode(c.dump, kSpeakerAppPackage), c.want);
  }
}

// A hostile speaker may answer the version query with anything. Parsed on a thread with a small
// stack, so that a parser whose depth grows with the input dies here at once.
TEST(PackageVersionCode, HugeNumbersAndManyKeysInSmallStack) {
  const std::string head = "  Package [vn.velorin.karaoke] (41c2a):\n    ";
  const std::string digits = head + "versionCode=" + std::string(40000, '7');
  std::string keys = head;
  for (int i = 0; i < 20000; ++i) keys += "versionCode=";
  keys += "42";
  int64_t fromDigits = 0, fromKeys = 0;
  runWithStack(256 * 1024, [&] {
    fromDigits = packageVersionCode(digits, kSpeakerAppPackage);
    fromKeys = packageVersionCode(keys, kSpeakerAppPackage);
  });
  EXPECT_EQ(fromDigits, -1);
  EXPECT_EQ(fromKeys, 42);
}

TEST_F(ProbeTest, StateTableOfASuccessfulProbe) {
  struct Case {
    std::string before;
    int64_t speakerVC;  // the pack has version 5
    std::string after;
    int64_t upgrades;
  };
  const Case kCases[] = {
      {"", 5, "found", 0},        {"found", 4, "found", 1}, {"done", 5, "done", 0},
      {"done", 4, "found", 1},    {"fail", 4, "fail", 1},   {"fail", 5, "fail", 0},
      {"offline", 5, "found", 0}, {"auth", 5, "found", 0},  {"error_probe", 4, "found", 1},
      {"closed", 5, "found", 0},
  };
  setPack({{"vn.velorin.karaoke", 5}}, {});
  SimOptions o;
  o.identity.model = "any model";
  auto s = startSim(o);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.before + " with vc " + std::to_string(c.speakerVC));
    s->setPackages({{"vn.velorin.karaoke", c.speakerVC, "v", "maker"}});
    if (!c.before.empty()) setState("127.0.0.1", s->port(), c.before);
    probe(*d_, "127.0.0.1", s->port());
    auto r = record("127.0.0.1");
    EXPECT_EQ(r.State, c.after);
    EXPECT_EQ(r.Upgrades, c.upgrades);
    EXPECT_TRUE(r.Supp) << "an empty model list supports every model";
    EXPECT_EQ(r.Model, "any model");
  }
}

TEST_F(ProbeTest, SupportedModels) {
  SimOptions o;
  o.identity.model = "VK-S1";
  auto s = startSim(o);
  struct Case {
    const char* name;
    bool havePack;
    std::vector<std::string> models;
    bool supported;
  };
  const Case kCases[] = {
      {"no pack", false, {}, true},
      {"listed", true, {"VK-S2", "VK-S1"}, true},
      {"not listed", true, {"VK-S2"}, false},
      {"case differs", true, {"vk-s1"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.havePack) setPack({}, c.models);
    probe(*d_, "127.0.0.1", s->port());
    auto r = record("127.0.0.1");
    EXPECT_EQ(r.Supp, c.supported);
    EXPECT_EQ(r.Upgrades, 0);
  }
}

TEST_F(ProbeTest, BusyRecordIsLeftAlone) {
  auto s = startSim({});
  setState("127.0.0.1", 1, "busy");
  probe(*d_, "127.0.0.1", s->port());
  auto r = record("127.0.0.1");
  EXPECT_EQ(r.State, "busy");
  EXPECT_EQ(r.Port, 1);
  EXPECT_EQ(r.Seen, 0);
  EXPECT_EQ(r.Model, "old");
  EXPECT_EQ(s->stats().connectionsAccepted, 0);
}

// An install may begin and end while a probe of the same speaker waits for its user: the probe
// then writes nothing over the install's outcome, whatever the probe itself ended with.
TEST_F(ProbeTest, AnInstallThatRanWhileTheProbeWaitedKeepsItsOutcome) {
  struct Case {
    const char* name;
    std::string before;   // the State the probe starts from
    std::string outcome;  // the install's, reached while the probe waits for the key
    bool allow;           // the user allows the key; otherwise the probe ends with "auth"
  };
  const Case kCases[] = {
      {"found, then a failed install", "found", "fail", true},
      {"done, then done again while the probe counts an old package", "done", "done", true},
      {"found, then done, and the key never allowed", "found", "done", false},
  };
  setPack({{"vn.velorin.karaoke", 5}}, {});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    o.auth = AuthMode::never;
    o.packages = {{"vn.velorin.karaoke", 4, "v", "maker"}};
    auto s = startSim(o);
    useDiscovery(c.allow ? 10s : 2s);
    setState("127.0.0.1", s->port(), c.before);
    std::jthread probing([&] { probe(*d_, "127.0.0.1", s->port()); });
    ASSERT_TRUE(s->waitFor([](const sim::SimStats& st) { return !st.pendingKeys.empty(); }, 10s));
    auto installing = registry_.claimForInstall(InstallAsk::fromPage("127.0.0.1"));
    ASSERT_NE(installing, nullptr);
    installing->set([&](SpeakerFields& x) { x.State = c.outcome; });
    if (c.allow) {
      EXPECT_EQ(s->approvePendingKeys(), 1);
    }
    probing.join();
    auto r = record("127.0.0.1");
    EXPECT_EQ(r.State, c.outcome);
    EXPECT_EQ(r.Upgrades, 0) << "the probe's count is not written either";
    if (c.allow) {
      EXPECT_EQ(r.Model, "VK-S1") << "the identity read still is";
    }
  }
}

TEST_F(ProbeTest, KeyApprovalGivesAuthThenFound) {
  SimOptions o;
  o.auth = AuthMode::never;
  auto s = startSim(o);
  auto t0 = std::chrono::steady_clock::now();
  probe(*d_, "127.0.0.1", s->port());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(record("127.0.0.1").State, "auth");
  EXPECT_GE(took, 400ms) << "waits the auth wait after offering the key";
  EXPECT_LT(took, 5s);

  // The user allows the key after the probe gave up; the next probe is let in at once.
  EXPECT_EQ(s->approvePendingKeys(), 1);
  int offered = s->stats().keysOffered;
  probe(*d_, "127.0.0.1", s->port());
  EXPECT_EQ(record("127.0.0.1").State, "found");
  EXPECT_EQ(s->stats().keysOffered, offered) << "no second offer once the key is allowed";
}

TEST_F(ProbeTest, KeyAllowedWhileTheProbeWaits) {
  SimOptions o;
  o.auth = AuthMode::never;
  auto s = startSim(o);
  useDiscovery(10s);
  std::thread next([&] { probe(*d_, "127.0.0.1", s->port()); });
  ASSERT_TRUE(s->waitFor([](const sim::SimStats& st) { return !st.pendingKeys.empty(); }, 10s));
  EXPECT_EQ(s->approvePendingKeys(), 1);
  next.join();
  EXPECT_EQ(record("127.0.0.1").State, "found");
}

TEST_F(ProbeTest, FailedHandshakeOrCommandGivesErrorProbe) {
  struct Case {
    const char* name;
    sim::HandshakeFault hs;
    std::vector<sim::CommandFault> faults;
  };
  const Case kCases[] = {
      {"dropped handshake", sim::HandshakeFault::drop, {}},
      {"identity command refused",
       sim::HandshakeFault::none,
       {{"getprop", sim::FaultAction::refuse}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    o.handshakeFault = c.hs;
    o.faults = c.faults;
    auto s = startSim(o);
    setState("127.0.0.1", s->port(), "found");
    probe(*d_, "127.0.0.1", s->port());
    auto r = record("127.0.0.1");
    EXPECT_EQ(r.State, "error_probe");
    EXPECT_EQ(r.Model, "old") << "a failed identity read leaves the record as it was";
  }
}

TEST_F(ProbeTest, IdentityFieldsAreCutOnACharacterBoundary) {
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\u00f6";  // two bytes each
  SimOptions o;
  o.identity.model = "Kar" + umlauts;  // the 256th byte is the first half of an umlaut
  o.identity.serial = std::string(300, 'S');
  o.packages = {{"vn.velorin.karaoke", 7, std::string(5000, 'v'), "maker"}};
  auto s = startSim(o);
  probe(*d_, "127.0.0.1", s->port());
  auto r = record("127.0.0.1");
  EXPECT_EQ(r.State, "found");
  EXPECT_EQ(r.Model, "Kar" + umlauts.substr(0, 252));
  EXPECT_EQ(r.Serial, std::string(256, 'S'));
  EXPECT_EQ(r.AppVer, std::string(256, 'v'));
}

TEST_F(ProbeTest, AnIdentityLongerThanAnySpeakerWouldPrintIsAProbeError) {
  SimOptions o;
  o.identity.model = std::string(kMaxIdentityOutput, 'M');
  auto s = startSim(o);
  setState("127.0.0.1", s->port(), "found");
  probe(*d_, "127.0.0.1", s->port());
  auto r = record("127.0.0.1");
  EXPECT_EQ(r.State, "error_probe");
  EXPECT_EQ(r.Model, "old");
}

TEST(ParseAddTarget, Cases) {
  struct Case {
    std::string raw;
    bool ok;
    std::string host;
    int port;
  };
  const Case kCases[] = {
      {"192.168.1.20", true, "192.168.1.20", 0},
      {"192.168.1.20:5555", true, "192.168.1.20", 5555},
      {"  192.168.1.20:30010 \t", true, "192.168.1.20", 30010},
      {"192.168.1.20:abc", true, "192.168.1.20", 0},
      {"192.168.1.20:", true, "192.168.1.20", 0},
      {"192.168.1.20:1", true, "192.168.1.20", 1},
      {"192.168.1.20:65535", true, "192.168.1.20", 65535},
      // A number that is no port is refused, not replaced by the ADB ports.
      {"192.168.1.20:65536", false, "", 0},
      {"192.168.1.20:0", false, "", 0},
      {"192.168.1.20:-5555", false, "", 0},
      {"192.168.1.20:4294972851", false, "", 0},  // 5555 once cut to 32 bits
      {"192.168.1.20:99999999999999999999", false, "", 0},
      {"[::ffff:192.168.1.20]:70000", false, "", 0},
      {"[::ffff:192.168.1.20]:5555", true, "192.168.1.20", 5555},
      {"::ffff:10.0.0.1", true, "10.0.0.1", 0},
      {"speaker.local", false, "", 0},
      {"speaker.local:5555", false, "", 0},
      {"fe80::1", false, "", 0},
      {"[fe80::1]:5555", false, "", 0},
      {"", false, "", 0},
      {"   ", false, "", 0},
      {"192.168.1", false, "", 0},
      {"192.168.1.256", false, "", 0},
      {"192.168.1.20; reboot", false, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("'" + c.raw + "'");
    auto t = parseAddTarget(c.raw);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(t.error().message, "bad ip");
      continue;
    }
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
  }
}

TEST_F(ProbeTest, AddWithNoOpenPortStoresAFreshClosedRecord) {
  // A port that refuses: bind a simulator, note its port, stop it.
  int deadPort = 0;
  {
    auto s = startSim({});
    deadPort = s->port();
  }
  setState("127.0.0.1", deadPort, "found");
  auto old = registry_.find("127.0.0.1");
  addSpeaker(*d_, AddTarget{"127.0.0.1", deadPort});
  auto r = record("127.0.0.1");
  EXPECT_EQ(r.State, "closed");
  EXPECT_EQ(r.Port, 30010);
  EXPECT_EQ(r.Model, "");
  EXPECT_EQ(r.Pct, -1);
  EXPECT_GT(r.Seen, 0);
  EXPECT_NE(registry_.find("127.0.0.1"), old);
  EXPECT_EQ(registry_.copy(*old).State, "found") << "a task holding the old record keeps it";
}

TEST_F(ProbeTest, AddLeavesARecordThatIsBeingInstalledAlone) {
  int deadPort = 0;
  {
    auto s = startSim({});
    deadPort = s->port();
  }
  setState("127.0.0.1", deadPort, "found");
  auto installing = registry_.claimForInstall(InstallAsk::fromPage("127.0.0.1"));
  ASSERT_NE(installing, nullptr);
  installing->set([](SpeakerFields& s) { s.Step = "push"; });
  addSpeaker(*d_, AddTarget{"127.0.0.1", deadPort});
  EXPECT_EQ(registry_.find("127.0.0.1"), installing);
  auto r = record("127.0.0.1");
  EXPECT_EQ(r.State, "busy");
  EXPECT_EQ(r.Step, "push") << "the install's progress stays on the page";
  EXPECT_TRUE(registry_.busy()) << "so the idle exit and a newer instance wait for it";
  EXPECT_EQ(registry_.claimForInstall(InstallAsk::fromPage("127.0.0.1")), nullptr)
      << "and no second install starts";
}

TEST_F(ProbeTest, AddProbesTheGivenPort) {
  auto s = startSim({});
  addSpeaker(*d_, AddTarget{"127.0.0.1", s->port()});
  auto r = record("127.0.0.1");
  EXPECT_EQ(r.State, "found");
  EXPECT_EQ(r.Port, s->port());
}

TEST(ShellQuote, Cases) {
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote(""), "''");
}

}  // namespace
}  // namespace tolvex
