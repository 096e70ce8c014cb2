// The speaker simulator against a small hand-driven host (raw_host.h), the program, and Debian's
// adb as an independent real peer. The whole test process runs in a network namespace of its
// own (created before main) with only a loopback interface, so nothing here can reach a network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include "speaker-sim/sim.h"
#include "support/process.h"
#include "tools/raw_host.h"

namespace tolvex::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostKey;
using testing::kAuth;
using testing::kClse;
using testing::kCnxn;
using testing::kOkay;
using testing::kOpen;
using testing::kWrte;
using testing::RawHost;
using testing::RawMsg;

// ---- A private network for the whole process ----

bool enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  return up;
}

// Runs before main, while the process has a single thread, so every thread and child (adb and
// its server included) lives in the new namespace.
const bool gPrivateNetwork = enterPrivateNetwork();

// ---- Helpers ----

class TempDir {
 public:
  explicit TempDir(const std::string& tag) : path_(testing::tempDir(tag)) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string readAll(const fs::path& p) { return testing::readFile(p.string()).value_or("<none>"); }

std::string pseudoRandom(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

const HostKey& sharedKey() {
  static const HostKey key;
  return key;
}

std::string identityCommand() {
  return "getprop ro.product.model; getprop ro.serialno; getprop ro.build.version.sdk; id; cat "
         "/sys/class/net/eth0/address /sys/class/net/wlan0/address 2>/dev/null";
}

class SpeakerSimTest : public ::testing::Test {
 protected:
  SpeakerSim& start(SimOptions o = {}) {
    if (o.root.empty()) o.root = root_.path();
    sim_ = std::make_unique<SpeakerSim>(std::move(o));
    auto st = sim_->start();
    EXPECT_TRUE(st.has_value()) << st.error().message;
    return *sim_;
  }

  // A connected host that has completed the handshake without authentication.
  std::unique_ptr<RawHost> ready() {
    auto h = std::make_unique<RawHost>();
    EXPECT_TRUE(h->connect(sim_->port()));
    EXPECT_TRUE(h->handshake().has_value());
    return h;
  }

  fs::path rootPath(const std::string& speakerPath) { return *sim_->hostPath(speakerPath); }

  TempDir root_{"sim-root"};
  std::unique_ptr<SpeakerSim> sim_;
};

// ---- Package files ----

TEST(SpeakerSimPackageFile, HeaderRoundTripsAndSizeIsExact) {
  TempDir dir("pkgfile");
  SimPackage pkg{"vn.velorin.karaoke", 120, "1.2.0", "velorin", 19};
  for (int64_t size : {int64_t{0}, int64_t{100}, int64_t{70000}}) {
    SCOPED_TRACE(size);
    fs::path p = dir.path() / "a.apk";
    ASSERT_TRUE(writePackageFile(p, pkg, size).has_value());
    EXPECT_EQ(readPackageFile(p), pkg);
    if (size >= 100) {
      EXPECT_EQ(fs::file_size(p), static_cast<uintmax_t>(size));
    }
  }
  std::ofstream(dir.path() / "junk.apk") << "PK\3\4 not ours";
  EXPECT_EQ(readPackageFile(dir.path() / "junk.apk"), std::nullopt);
  EXPECT_EQ(readPackageFile(dir.path() / "missing.apk"), std::nullopt);
}

// ---- Handshake ----

TEST_F(SpeakerSimTest, AnswersCnxnWithItsBannerAndSendLimit) {
  struct Case {
    const char* name;
    uint32_t maxData;
    std::string banner;
    uint32_t hostVersion, hostLimit;
    std::string want;
  };
  std::string deflt =
      "device::ro.product.name=VK-S1;ro.product.model=VK-S1;ro.product.device=VK-S1;";
  deflt.push_back('\0');
  const Case cases[] = {
      {"our client", 4096, "", 0x01000000, 4096, deflt},
      {"debian adb", 4096, "", 0x01000001, 1 << 20, deflt},
      {"large limit", 1 << 20, "device::x", 0x01000000, 4096, "device::x"},
      {"zero limit", 0, "", 0x01000000, 4096, deflt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    o.maxData = c.maxData;
    o.banner = c.banner;
    SpeakerSim& sim = start(o);
    RawHost h;
    ASSERT_TRUE(h.connect(sim.port()));
    auto m = h.hello(c.hostVersion, c.hostLimit);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->cmd, kCnxn);
    EXPECT_EQ(m->arg0, 0x01000000u);
    EXPECT_EQ(m->arg1, c.maxData);
    EXPECT_EQ(m->data, c.want);
    uint32_t sum = 0;
    for (unsigned char ch : m->data) sum += ch;
    EXPECT_EQ(m->check, sum);
    EXPECT_EQ(m->magic, ~kCnxn);
    auto st = sim.stats();
    EXPECT_EQ(st.hostVersion, c.hostVersion);
    EXPECT_EQ(st.hostMaxData, c.hostLimit);
    EXPECT_TRUE(st.protocolErrors.empty());
  }
}

TEST_F(SpeakerSimTest, TokensAreFreshAndOnlyTrustedSignaturesPass) {
  SimOptions o;
  o.auth = AuthMode::never;
  SpeakerSim& sim = start(o);
  HostKey other;
  ASSERT_TRUE(sim.trustKey(sharedKey().publicKeyText()).has_value());

  // A known key: token, signature, CNXN; the key is never offered.
  RawHost known;
  ASSERT_TRUE(known.connect(sim.port()));
  ASSERT_TRUE(known.handshake(&sharedKey()).has_value());
  EXPECT_EQ(sim.stats().keysOffered, 0);
  EXPECT_EQ(sim.stats().signaturesAccepted, 1);

  // An unknown key: every refused signature gets a new token.
  RawHost h;
  ASSERT_TRUE(h.connect(sim.port()));
  auto t1 = h.hello();
  ASSERT_TRUE(t1 && t1->cmd == kAuth && t1->arg0 == 1u);
  EXPECT_EQ(t1->data.size(), 20u);
  ASSERT_TRUE(h.send(kAuth, 2, 0, other.sign(t1->data)));
  RawMsg t2;
  ASSERT_EQ(h.read(t2), RawHost::Read::ok);
  EXPECT_EQ(t2.cmd, kAuth);
  EXPECT_EQ(t2.arg0, 1u);
  EXPECT_NE(t2.data, t1->data);
  // The signature of the known key over a stale token does not pass either.
  ASSERT_TRUE(h.send(kAuth, 2, 0, sharedKey().sign(t1->data)));
  RawMsg t3;
  ASSERT_EQ(h.read(t3), RawHost::Read::ok);
  EXPECT_EQ(t3.cmd, kAuth);
  EXPECT_NE(t3.data, t2.data);
  // The right signature over the current token does.
  ASSERT_TRUE(h.send(kAuth, 2, 0, sharedKey().sign(t3.data)));
  RawMsg cnxn;
  ASSERT_EQ(h.read(cnxn), RawHost::Read::ok);
  EXPECT_EQ(cnxn.cmd, kCnxn);
}

TEST_F(SpeakerSimTest, KeyApprovalModes) {
  struct Case {
    const char* name;
    AuthMode mode;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {"at once", AuthMode::approve, 0ms},
      {"after a delay", AuthMode::delay, 300ms},
      {"never, then approved by hand", AuthMode::never, 0ms},
      {"refused", AuthMode::refuse, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostKey key;
    SimOptions o;
    o.auth = c.mode;
    o.approveDelay = c.delay;
    SpeakerSim& sim = start(o);
    RawHost h;
    ASSERT_TRUE(h.connect(sim.port()));
    auto token = h.hello();
    ASSERT_TRUE(token && token->cmd == kAuth);
    ASSERT_TRUE(h.send(kAuth, 2, 0, key.sign(token->data)));
    RawMsg again;
    ASSERT_EQ(h.read(again), RawHost::Read::ok);
    ASSERT_EQ(again.cmd, kAuth);
    auto offered = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.send(kAuth, 3, 0, key.publicKeyText()));

    RawMsg answer;
    if (c.mode == AuthMode::never) {
      ASSERT_TRUE(sim.waitFor([](const SimStats& s) { return s.pendingKeys.size() == 1; }, 5s));
      EXPECT_EQ(h.read(answer, 200ms), RawHost::Read::timeout);
      EXPECT_EQ(sim.approvePendingKeys(), 1);
    }
    ASSERT_EQ(h.read(answer), RawHost::Read::ok);
    if (c.mode == AuthMode::refuse) {
      EXPECT_EQ(answer.cmd, kAuth);
      EXPECT_EQ(answer.arg0, 1u);
      EXPECT_TRUE(sim.trustedKeys().empty());
      continue;
    }
    EXPECT_EQ(answer.cmd, kCnxn);
    EXPECT_GE(std::chrono::steady_clock::now() - offered, c.delay);
    EXPECT_EQ(sim.trustedKeys().size(), 1u);
    EXPECT_TRUE(sim.stats().pendingKeys.empty());
  }
}

// With "Always allow" ticked a key allowed once is trusted on the next connection; without it,
// the next connection's signature is refused and the key has to be offered (and allowed) again.
TEST_F(SpeakerSimTest, AKeyAllowedOnceIsAskedForAgainOnTheNextConnection) {
  struct Case {
    bool always;
    uint32_t secondAnswer;  // to the second connection's signature
  };
  const Case cases[] = {{true, kCnxn}, {false, kAuth}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.always);
    HostKey key;
    SimOptions o;
    o.auth = AuthMode::approve;
    o.alwaysAllow = c.always;
    SpeakerSim& sim = start(o);
    RawHost first;
    ASSERT_TRUE(first.connect(sim.port()));
    ASSERT_TRUE(first.handshake(&key).has_value());
    EXPECT_EQ(sim.stats().keysOffered, 1);

    RawHost second;
    ASSERT_TRUE(second.connect(sim.port()));
    auto token = second.hello();
    ASSERT_TRUE(token && token->cmd == kAuth);
    ASSERT_TRUE(second.send(kAuth, 2, 0, key.sign(token->data)));
    RawMsg answer;
    ASSERT_EQ(second.read(answer), RawHost::Read::ok);
    EXPECT_EQ(answer.cmd, c.secondAnswer);
    EXPECT_EQ(sim.trustedKeys().size(), c.always ? 1u : 0u);
    EXPECT_TRUE(sim.stats().pendingKeys.empty());
  }
}

// A daemon that serves a limited number of connections closes one beyond them at once, before
// any message, and serves again once one has gone.
TEST_F(SpeakerSimTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  SimOptions o;
  o.maxConnections = 1;
  SpeakerSim& sim = start(o);
  auto first = ready();
  RawHost second;
  ASSERT_TRUE(second.connect(sim.port()));
  second.hello();
  RawMsg m;
  EXPECT_EQ(second.read(m, 5s), RawHost::Read::closed);
  EXPECT_EQ(sim.stats().connectionsRefused, 1);
  EXPECT_EQ(first->shell("echo still here").value_or(""), "still here\r\n");

  first.reset();
  ASSERT_TRUE(sim.waitFor([](const SimStats& s) { return s.connectionsOpen == 0; }, 5s));
  RawHost third;
  ASSERT_TRUE(third.connect(sim.port()));
  EXPECT_TRUE(third.handshake().has_value());
  sim.setMaxConnections(0);
  auto fourth = ready();
  EXPECT_EQ(fourth->shell("echo two").value_or(""), "two\r\n");
  EXPECT_EQ(sim.stats().connectionsRefused, 1);
}

TEST_F(SpeakerSimTest, AllowedKeysPersistInTheKeysFile) {
  TempDir dir("keys");
  fs::path keys = dir.path() / "adb_keys";
  {
    SimOptions o;
    o.auth = AuthMode::approve;
    o.trustedKeysFile = keys;
    SpeakerSim& sim = start(o);
    RawHost h;
    ASSERT_TRUE(h.connect(sim.port()));
    ASSERT_TRUE(h.handshake(&sharedKey()).has_value());
    EXPECT_EQ(sim.stats().keysOffered, 1);
    sim.stop();
  }
  std::string text = sharedKey().publicKeyText();
  EXPECT_EQ(readAll(keys), text.substr(0, text.size() - 1) + "\n");

  SimOptions o;
  o.auth = AuthMode::refuse;  // a new key would never get in
  o.trustedKeysFile = keys;
  SpeakerSim& again = start(o);
  RawHost h;
  ASSERT_TRUE(h.connect(again.port()));
  ASSERT_TRUE(h.handshake(&sharedKey()).has_value());
  EXPECT_EQ(again.stats().keysOffered, 0);
  EXPECT_EQ(again.stats().signaturesAccepted, 1);
}

TEST_F(SpeakerSimTest, AKeyLabelCannotSmuggleAnotherKeyIntoTheFile) {
  TempDir dir("keys");
  SimOptions o;
  o.auth = AuthMode::approve;
  o.trustedKeysFile = dir.path() / "adb_keys";
  SpeakerSim& sim = start(o);
  HostKey other;
  std::string smuggled = other.publicKeyText();
  smuggled.pop_back();  // its NUL
  std::string text = sharedKey().publicKeyText("me@pc\n" + smuggled);
  RawHost h;
  ASSERT_TRUE(h.connect(sim.port()));
  auto token = h.hello();
  ASSERT_TRUE(token && token->cmd == kAuth);
  ASSERT_TRUE(h.send(kAuth, 3, 0, text));
  RawMsg m;
  ASSERT_EQ(h.read(m), RawHost::Read::ok);
  EXPECT_EQ(m.cmd, kCnxn);
  std::string b64 = text.substr(0, text.find(' '));
  EXPECT_EQ(readAll(o.trustedKeysFile), b64 + " me@pc\n");
  EXPECT_EQ(sim.trustedKeys(), std::vector<std::string>{b64});
}

TEST_F(SpeakerSimTest, MalformedKeyIsNotApproved) {
  SimOptions o;
  o.auth = AuthMode::approve;
  SpeakerSim& sim = start(o);
  RawHost h;
  ASSERT_TRUE(h.connect(sim.port()));
  ASSERT_TRUE(h.hello().has_value());
  ASSERT_TRUE(h.send(kAuth, 3, 0, std::string("QUFBQQ== x@y\0", 13)));
  RawMsg m;
  EXPECT_EQ(h.read(m, 300ms), RawHost::Read::timeout);
  ASSERT_TRUE(sim.waitFor([](const SimStats& s) { return !s.protocolErrors.empty(); }, 2s));
  EXPECT_EQ(sim.stats().protocolErrors[0], "malformed public key");
  EXPECT_TRUE(sim.trustedKeys().empty());
}

TEST_F(SpeakerSimTest, HandshakeFaults) {
  struct Case {
    const char* name;
    HandshakeFault fault;
  };
  const Case cases[] = {
      {"stall", HandshakeFault::stall},
      {"drop", HandshakeFault::drop},
      {"oversized", HandshakeFault::oversized},
      {"exact 1 MiB", HandshakeFault::exact1MiB},
      {"short token", HandshakeFault::shortToken},
      {"noise", HandshakeFault::noise},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    o.auth = AuthMode::approve;
    o.handshakeFault = c.fault;
    SpeakerSim& sim = start(o);
    RawHost h;
    ASSERT_TRUE(h.connect(sim.port()));
    std::string banner = "host::";
    banner.push_back('\0');
    ASSERT_TRUE(h.send(kCnxn, 0x01000000, 4096, banner));
    RawMsg m;
    switch (c.fault) {
      case HandshakeFault::stall:
        EXPECT_EQ(h.read(m, 300ms), RawHost::Read::timeout);
        break;
      case HandshakeFault::drop:
        EXPECT_EQ(h.read(m), RawHost::Read::closed);
        break;
      case HandshakeFault::oversized:
        ASSERT_EQ(h.read(m), RawHost::Read::ok);
        EXPECT_EQ(m.length, (1u << 20) + 1);
        break;
      case HandshakeFault::exact1MiB:
        ASSERT_EQ(h.read(m), RawHost::Read::ok);
        EXPECT_EQ(m.data.size(), 1u << 20);
        ASSERT_EQ(h.read(m), RawHost::Read::ok);
        EXPECT_EQ(m.cmd, kAuth);
        EXPECT_EQ(m.arg0, 1u);
        EXPECT_EQ(m.data.size(), 20u);
        break;
      case HandshakeFault::shortToken:
        ASSERT_EQ(h.read(m), RawHost::Read::ok);
        EXPECT_EQ(m.arg0, 1u);
        EXPECT_EQ(m.data.size(), 16u);
        break;
      case HandshakeFault::noise:
        for (int i = 0; i < 6; i++) {
          ASSERT_EQ(h.read(m), RawHost::Read::ok);
          EXPECT_EQ(m.cmd, kAuth);
          EXPECT_EQ(m.arg0, 2u);
        }
        break;
      case HandshakeFault::none:
        break;
    }
  }
}

// ---- Host mistakes the speaker notices ----

TEST_F(SpeakerSimTest, RecordsHostProtocolErrors) {
  struct Case {
    const char* name;
    std::function<void(RawHost&, uint32_t remote)> act;
    std::string want;
    bool closes;
  };
  const Case cases[] = {
      {"second WRTE before the OKAY",
       [](RawHost& h, uint32_t remote) {
         h.send(kWrte, 1, remote, "STAT");
         h.send(kWrte, 1, remote, std::string(4, '\0'));
       },
       "WRTE before the previous one was acknowledged", false},
      {"payload over the send limit",
       [](RawHost& h, uint32_t remote) { h.send(kWrte, 1, remote, std::string(5000, 'x')); },
       "WRTE payload of 5000 bytes", true},
      {"bad magic",
       [](RawHost& h, uint32_t remote) {
         std::string b;
         for (uint32_t v : {kWrte, 1u, remote, 0u, 0u, 0u}) testing::putLe32(b, v);
         h.sendRaw(b);
       },
       "bad magic on WRTE", true},
      {"bad checksum",
       [](RawHost& h, uint32_t remote) {
         std::string b;
         for (uint32_t v : {kWrte, 1u, remote, 4u, 7u, ~kWrte}) testing::putLe32(b, v);
         h.sendRaw(b + "QUIT");
       },
       "bad checksum on WRTE", true},
      {"OKAY with nothing to acknowledge",
       [](RawHost& h, uint32_t remote) { h.send(kOkay, 1, remote); },
       "OKAY without a WRTE to acknowledge", false},
      {"WRTE for a stream never opened", [](RawHost& h, uint32_t) { h.send(kWrte, 1, 77, "x"); },
       "WRTE for a stream never opened", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    o.rtt = 50ms;  // lets a premature second WRTE reach the speaker before it answers
    SpeakerSim& sim = start(o);
    auto h = ready();
    auto opened = h->open("sync:", 1);
    ASSERT_TRUE(opened && opened->cmd == kOkay);
    c.act(*h, opened->arg0);
    ASSERT_TRUE(sim.waitFor(
        [&](const SimStats& s) {
          return std::find(s.protocolErrors.begin(), s.protocolErrors.end(), c.want) !=
                 s.protocolErrors.end();
        },
        5s))
        << (sim.stats().protocolErrors.empty() ? "none" : sim.stats().protocolErrors[0]);
    if (c.closes) {
      RawMsg m;
      RawHost::Read r;
      while ((r = h->read(m)) == RawHost::Read::ok) {
      }
      EXPECT_EQ(r, RawHost::Read::closed);
    }
  }
}

TEST_F(SpeakerSimTest, OpenBeforeTheHandshakeIsIgnored) {
  SpeakerSim& sim = start();
  RawHost h;
  ASSERT_TRUE(h.connect(sim.port()));
  ASSERT_TRUE(h.send(kOpen, 1, 0, std::string("shell:id\0", 9)));
  ASSERT_TRUE(sim.waitFor([](const SimStats& s) { return !s.protocolErrors.empty(); }, 2s));
  EXPECT_EQ(sim.stats().protocolErrors[0], "OPEN before the connection was ready");
  EXPECT_TRUE(sim.stats().commands.empty());
}

// ---- Shell ----

TEST_F(SpeakerSimTest, ShellOutputHasTheSpeakerForms) {
  SimOptions o;
  o.identity.serial = "A1B2C3";
  o.identity.eth0Mac = "00:00:00:00:00:00";
  o.identity.wlan0Mac = "02:1a:11:f0:00:01";
  start(o);
  auto h = ready();
  struct Case {
    std::string cmd, want;
  };
  const Case cases[] = {
      {identityCommand(),
       "VK-S1\r\nA1B2C3\r\n19\r\nuid=0(root) gid=0(root) context=u:r:shell:s0\r\n"
       "00:00:00:00:00:00\r\n02:1a:11:f0:00:01\r\n"},
      {"getprop ro.nothing.here", "\r\n"},
      {"getprop ro.build.version.release", "4.4.2\r\n"},
      {"cat /data/nope", "cat: /data/nope: No such file or directory\r\n"},
      {"cat /data/nope 2>/dev/null", ""},
      {"frobnicate now", "/system/bin/sh: frobnicate: not found\r\n"},
      {"frobnicate 2>/dev/null; echo after", "after\r\n"},
      {"echo 'it'\\''s' \"a  b\" c\\ d", "it's a  b c d\r\n"},
      {"false && echo no || echo yes", "yes\r\n"},
      {"true && echo one; echo two", "one\r\ntwo\r\n"},
      {"rm /data/local/tmp/none",
       "rm failed for /data/local/tmp/none, No such file or directory\r\n"},
      {"rm -f /data/local/tmp/none", ""},
      {"mkdir -p /data/local/tmp/a/b && ls /data/local/tmp/a", "b\r\n"},
      {"mkdir -p /data/local/tmp/a/b", ""},
      {"mkdir /data/local/tmp/a", "mkdir failed for /data/local/tmp/a, File exists\r\n"},
      {"mkdir -p /system/x", "mkdir failed for /system/x, Read-only file system\r\n"},
      {"echo hi > /data/local/tmp/f; echo more >> /data/local/tmp/f; cat /data/local/tmp/f",
       "hi\r\nmore\r\n"},
      {"rm -r /data/local/tmp/a && ls /data/local/tmp", "f\r\n"},
      {"mv /data/local/tmp/f /data/local/tmp/g && cat /data/local/tmp/g", "hi\r\nmore\r\n"},
      {"mkdir /data/local/tmp/d; mv /data/local/tmp/g /data/local/tmp/d && ls /data/local/tmp/d",
       "g\r\n"},
      {"mv /data/local/tmp/none /data/local/tmp/x",
       "failed on '/data/local/tmp/none' - No such file or directory\r\n"},
      {"mv /data/local/tmp/d/g /system/g",
       "failed on '/data/local/tmp/d/g' - Read-only file system\r\n"},
      {"rm -r /data/local/tmp/d", ""},
      {"echo 'unterminated", "/system/bin/sh: syntax error: unterminated quoted string\r\n"},
      {"dumpsys package not.installed", ""},
      {"pm list packages", ""},
      {"sync", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(h->shell(c.cmd).value_or("<failed>"), c.want);
  }
  EXPECT_EQ(sim_->stats().commands.size(), std::size(cases));
}

TEST_F(SpeakerSimTest, IdentityOfAPlainSpeakerWithoutEthernet) {
  SimOptions o;
  o.identity.root = false;
  o.identity.eth0Mac = "";
  o.identity.sdk = "nineteen";
  start(o);
  auto h = ready();
  EXPECT_EQ(h->shell(identityCommand()).value_or("<failed>"),
            "VK-S1\r\nSIM0000001\r\nnineteen\r\nuid=2000(shell) gid=2000(shell) "
            "groups=1003(graphics),1004(input),1007(log),1009(mount),1011(adb),1015(sdcard_rw),"
            "1028(sdcard_r),3001(net_bt_admin),3002(net_bt),3003(inet),3006(net_bw_stats) "
            "context=u:r:shell:s0\r\n02:1a:11:f0:00:01\r\n");
  EXPECT_EQ(h->shell("mkdir -p /data/app/x").value_or("<failed>"),
            "mkdir failed for /data/app/x, Permission denied\r\n");
}

TEST_F(SpeakerSimTest, LsLongHasTheToolboxLineForm) {
  SimOptions o;
  start(o);
  fs::create_directories(rootPath("/data/local/tmp/tolvex/files/sub"));
  std::string big = "/data/local/tmp/tolvex/files/big file.bin";
  std::ofstream(rootPath(big)) << std::string(524289, 'x');
  fs::permissions(rootPath(big), fs::perms(0644));
  auto h = ready();
  std::string quoted = "'" + big + "'";
  std::regex fileLine(
      "-rw-r--r-- root     root       524289 \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d "
      "/data/local/tmp/tolvex/files/big file\\.bin\r\n");
  EXPECT_TRUE(
      std::regex_match(h->shell("ls -l " + quoted + " 2>/dev/null").value_or(""), fileLine));
  std::regex dirListing(
      "-rw-r--r-- root     root       524289 \\S+ \\S+ big file\\.bin\r\n"
      "drwx\\S+ root     root              \\S+ \\S+ sub\r\n");
  EXPECT_TRUE(
      std::regex_match(h->shell("ls -l /data/local/tmp/tolvex/files").value_or(""), dirListing))
      << h->shell("ls -l /data/local/tmp/tolvex/files").value_or("");
  EXPECT_EQ(h->shell("ls -l /data/local/tmp/tolvex/none 2>/dev/null").value_or("<failed>"), "");
  EXPECT_EQ(h->shell("ls -l /data/local/tmp/tolvex/none").value_or("<failed>"),
            "/data/local/tmp/tolvex/none: No such file or directory\r\n");
}

// ---- Package manager ----

TEST_F(SpeakerSimTest, PmInstallResultWords) {
  SimOptions o;
  o.identity.sdk = "19";
  SpeakerSim& sim = start(o);
  auto h = ready();
  const std::string apk = "/data/local/tmp/tolvex/app.apk";
  const std::string cmd = "pm install -r " + apk + " 2>&1; rm " + apk;
  fs::create_directories(rootPath("/data/local/tmp/tolvex"));
  struct Case {
    const char* name;
    std::optional<SimPackage> file;  // nullopt: junk bytes; name "": no file at all
    std::function<void(SpeakerSim&)> knob;
    std::string word;     // "" for Success
    int64_t installedVc;  // afterwards
  };
  const SimPackage base{"vn.velorin.karaoke", 120, "1.2.0", "velorin", 0};
  auto with = [&](int64_t vc, std::string signer, int minSdk = 0) {
    return SimPackage{base.name, vc, "v" + std::to_string(vc), std::move(signer), minSdk};
  };
  auto none = [](SpeakerSim&) {};
  const Case cases[] = {
      {"new package", with(120, "velorin"), none, "", 120},
      {"newer version", with(130, "velorin"), none, "", 130},
      {"older version", with(125, "velorin"), none, "INSTALL_FAILED_VERSION_DOWNGRADE", 130},
      {"other signer", with(140, "someone"), none, "INSTALL_FAILED_UPDATE_INCOMPATIBLE", 130},
      {"needs a newer SDK", with(150, "velorin", 21), none, "INSTALL_FAILED_OLDER_SDK", 130},
      {"chosen failure", with(160, "velorin"),
       [](SpeakerSim& s) { s.setFailInstall("vn.velorin.karaoke", "INSTALL_FAILED_DEXOPT"); },
       "INSTALL_FAILED_DEXOPT", 130},
      {"low storage", with(160, "velorin"),
       [](SpeakerSim& s) {
         s.setFailInstall("vn.velorin.karaoke", "");
         s.setLowStorage(true);
       },
       "INSTALL_FAILED_INSUFFICIENT_STORAGE", 130},
      {"not a package", std::nullopt, [](SpeakerSim& s) { s.setLowStorage(false); },
       "INSTALL_PARSE_FAILED_NOT_APK", 130},
      {"after all that, it installs", with(170, "velorin"), none, "", 170},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.knob(sim);
    if (c.file) {
      ASSERT_TRUE(writePackageFile(rootPath(apk), *c.file, 5000).has_value());
    } else {
      std::ofstream(rootPath(apk)) << "PK\3\4 junk";
    }
    std::string result = c.word.empty() ? "Success" : "Failure [" + c.word + "]";
    EXPECT_EQ(h->shell(cmd).value_or("<failed>"), "\tpkg: " + apk + "\r\n" + result + "\r\n");
    EXPECT_FALSE(fs::exists(rootPath(apk)));
    auto dump = h->shell("dumpsys package vn.velorin.karaoke").value_or("");
    EXPECT_NE(dump.find("Package [vn.velorin.karaoke]"), std::string::npos);
    EXPECT_NE(dump.find("versionCode=" + std::to_string(c.installedVc) + " "), std::string::npos);
    EXPECT_NE(dump.find("versionName=v" + std::to_string(c.installedVc) + "\r\n"),
              std::string::npos);
  }
  EXPECT_EQ(h->shell(cmd).value_or("<failed>"),
            "\tpkg: " + apk + "\r\nFailure [INSTALL_FAILED_INVALID_URI]\r\nrm failed for " + apk +
                ", No such file or directory\r\n");
  EXPECT_EQ(h->shell("pm list packages").value_or(""), "package:vn.velorin.karaoke\r\n");
}

// ---- Setup scripts ----

class SpeakerSimScript : public SpeakerSimTest {
 protected:
  void SetUp() override {
    ::setenv("SIM_TEST_SECRET", "leaked", 1);
    start();
    h_ = ready();
  }
  void TearDown() override { ::unsetenv("SIM_TEST_SECRET"); }

  void pushScript(const std::string& body) {
    auto answer = h_->push("/data/local/tmp/tolvex/install.sh", 493, body);
    ASSERT_TRUE(answer && answer->starts_with("OKAY"));
  }

  std::unique_ptr<RawHost> h_;
};

TEST_F(SpeakerSimScript, RunsInTheRootFolderWithItsArgumentsAndStreamsOutput) {
  pushScript(
      "echo \"@STEP Tắt ứng dụng\"\n"
      "echo \"n=$# arg=[$1]\"\n"
      "echo \"pwd=$(pwd)\"\n"
      "echo \"secret=[$SIM_TEST_SECRET]\"\n"
      "echo to-stderr >&2\n"
      "while [ ! -e data/local/tmp/go ]; do sleep 0.02; done\n"
      "printf '@DONE\\n'\n");
  uint32_t id = h_->nextId++;
  auto opened = h_->open("shell:sh /data/local/tmp/tolvex/install.sh 'VK S1'\\''x' 2>&1", id);
  ASSERT_TRUE(opened && opened->cmd == kOkay);
  std::string canon = fs::canonical(root_.path()).string();
  std::string first =
      "@STEP Tắt ứng dụng\r\nn=1 arg=[VK S1'x]\r\npwd=" + canon + "\r\nsecret=[]\r\nto-stderr\r\n";
  std::string got;
  // The lines arrive while the script is still waiting for "go".
  ASSERT_TRUE(h_->readAtLeast(id, opened->arg0, first.size(), got));
  EXPECT_EQ(got, first);
  std::ofstream(rootPath("/data/local/tmp/go")) << "";
  EXPECT_FALSE(h_->readAtLeast(id, opened->arg0, first.size() + 100, got));  // ends with CLSE
  EXPECT_EQ(got, first + "@DONE\r\n");
}

TEST_F(SpeakerSimScript, StderrCanBeDiscardedAndMissingScriptsReported) {
  pushScript("echo out; echo err >&2\n");
  EXPECT_EQ(h_->shell("sh /data/local/tmp/tolvex/install.sh 2>/dev/null").value_or(""), "out\r\n");
  EXPECT_EQ(h_->shell("sh /data/local/tmp/tolvex/nothere.sh x 2>&1").value_or(""),
            "/system/bin/sh: /data/local/tmp/tolvex/nothere.sh: No such file or directory\r\n");
  // ".." cannot climb out of the root folder.
  EXPECT_EQ(h_->shell("sh /../../../../etc/hostname").value_or(""),
            "/system/bin/sh: /../../../../etc/hostname: No such file or directory\r\n");
}

TEST_F(SpeakerSimScript, IsKilledWhenTheHostClosesTheStream) {
  pushScript("echo $$ > data/local/tmp/pid\necho started\nsleep 60\necho late\n");
  uint32_t id = h_->nextId++;
  auto opened = h_->open("shell:sh /data/local/tmp/tolvex/install.sh", id);
  ASSERT_TRUE(opened && opened->cmd == kOkay);
  std::string got;
  ASSERT_TRUE(h_->readAtLeast(id, opened->arg0, 9, got));
  EXPECT_EQ(got, "started\r\n");
  pid_t pid = std::stoi(readAll(rootPath("/data/local/tmp/pid")));
  ASSERT_TRUE(h_->send(kClse, id, opened->arg0));
  RawMsg m;
  ASSERT_EQ(h_->read(m), RawHost::Read::ok);  // the speaker's own CLSE answers ours
  EXPECT_EQ(m.cmd, kClse);
  EXPECT_TRUE(testing::waitFor([&] { return ::kill(pid, 0) != 0; }, 5s));
  // The connection is still good.
  EXPECT_EQ(h_->shell("echo after").value_or(""), "after\r\n");
}

TEST_F(SpeakerSimScript, StopEndsRunningScripts) {
  pushScript("echo $$ > data/local/tmp/pid\necho started\nsleep 60\n");
  uint32_t id = h_->nextId++;
  auto opened = h_->open("shell:sh /data/local/tmp/tolvex/install.sh", id);
  ASSERT_TRUE(opened && opened->cmd == kOkay);
  std::string got;
  ASSERT_TRUE(h_->readAtLeast(id, opened->arg0, 9, got));
  pid_t pid = std::stoi(readAll(rootPath("/data/local/tmp/pid")));
  sim_->stop();
  EXPECT_NE(::kill(pid, 0), 0);
  RawMsg m;
  EXPECT_EQ(h_->read(m), RawHost::Read::closed);
}

// ---- Sync service ----

TEST_F(SpeakerSimTest, PushWritesContentModeAndTime) {
  struct Case {
    size_t size;
    uint32_t mode;
  };
  const Case cases[] = {{0, 420}, {1, 420}, {65536, 420}, {65537, 493}, {3 << 20, 420}};
  SpeakerSim& sim = start();
  auto h = ready();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string path = "/data/local/tmp/tolvex/files/d" + std::to_string(c.size) + "/f.bin";
    std::string content = pseudoRandom(c.size, static_cast<uint32_t>(c.size));
    auto answer = h->push(path, c.mode, content);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::string("OKAY\0\0\0\0", 8));
    fs::path file = rootPath(path);
    EXPECT_EQ(readAll(file), content);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_mtime, 1700000000);
    auto rec = sim.stats().pushes.back();
    EXPECT_EQ(rec.path, path);
    EXPECT_EQ(rec.mode, c.mode);
    EXPECT_EQ(rec.bytes, static_cast<int64_t>(c.size));
    EXPECT_TRUE(rec.ok);
    EXPECT_EQ(sim.stats().bytesPushed.at(path), static_cast<int64_t>(c.size));
  }
  EXPECT_TRUE(sim.stats().protocolErrors.empty());
}

TEST_F(SpeakerSimTest, PushFailuresAnswerWithFail) {
  struct Case {
    bool root;
    std::string path, message;
  };
  const Case cases[] = {
      {true, "/system/app/x.apk", "Read-only file system"},
      {false, "/data/app/x.apk", "Permission denied"},
      {true, "/data/local/tmp", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SimOptions o;
    o.identity.root = c.root;
    SpeakerSim& sim = start(o);
    auto h = ready();
    auto answer = h->push(c.path, 420, pseudoRandom(100000, 1));
    ASSERT_TRUE(answer.has_value());
    std::string want = "FAIL";
    testing::putLe32(want, static_cast<uint32_t>(c.message.size()));
    EXPECT_EQ(*answer, want + c.message);
    EXPECT_FALSE(sim.stats().pushes.back().ok);
    EXPECT_EQ(h->shell("echo still here").value_or(""), "still here\r\n");
  }
}

TEST_F(SpeakerSimTest, ConnectionDropsPartWayThroughAPush) {
  SimOptions o;
  o.dropAfterPushBytes = 100000;
  SpeakerSim& sim = start(o);
  auto h = ready();
  const std::string path = "/data/local/tmp/tolvex/app.apk";
  EXPECT_EQ(h->push(path, 420, pseudoRandom(300000, 2)), std::nullopt);
  ASSERT_TRUE(sim.waitFor([](const SimStats& s) { return s.connectionsOpen == 0; }, 5s));
  auto rec = sim.stats().pushes.back();
  EXPECT_FALSE(rec.ok);
  EXPECT_GE(rec.bytes, 100000);
  EXPECT_LT(rec.bytes, 300000);
  EXPECT_FALSE(fs::exists(rootPath(path)));  // the daemon removes an unfinished file
}

// What the speaker did, in order: commands as they begin, pushes as they end (two of them under
// way at once on two connections), package installs with the size and digest of the file read,
// the reboot last.
TEST_F(SpeakerSimTest, EventsRecordWhatTheSpeakerDidInOrder) {
  TempDir dir("events");
  SimOptions o;
  o.recordPackageDigests = true;
  SpeakerSim& sim = start(o);
  fs::path apk = dir.path() / "a.apk";
  ASSERT_TRUE(writePackageFile(apk, {"vn.velorin.karaoke", 3, "3.0", "velorin", 0}, 200000));
  std::string bytes = readAll(apk);

  // The first half on one connection, held open while the second half goes on another.
  auto a = ready();
  auto b = ready();
  auto opened = a->open("sync:", 1);
  ASSERT_TRUE(opened && opened->cmd == kOkay);
  std::string frames = "SEND";
  std::string req = "/data/local/tmp/p/0,420";
  testing::putLe32(frames, static_cast<uint32_t>(req.size()));
  frames += req + "DATA";
  testing::putLe32(frames, 65536);
  frames += bytes.substr(0, 65536);
  std::string incoming;
  ASSERT_TRUE(a->write(1, opened->arg0, frames, incoming));
  ASSERT_EQ(b->push("/data/local/tmp/p/1", 420, bytes.substr(65536)).value_or("").substr(0, 4),
            "OKAY");
  std::string done = "DONE";
  testing::putLe32(done, 1700000000);
  ASSERT_TRUE(a->write(1, opened->arg0, done, incoming));
  ASSERT_TRUE(a->readAtLeast(1, opened->arg0, 8, incoming));
  EXPECT_EQ(incoming.substr(0, 4), "OKAY");

  const std::string join =
      "cat /data/local/tmp/p/0 /data/local/tmp/p/1 > /data/local/tmp/app.apk; mv "
      "/data/local/tmp/app.apk /data/local/tmp/b.apk";
  EXPECT_EQ(a->shell(join).value_or("?"), "");
  EXPECT_NE(a->shell("pm install -r /data/local/tmp/b.apk").value_or("").find("Success"),
            std::string::npos);
  ASSERT_TRUE(a->send(kOpen, 9, 0, std::string("shell:reboot\0", 13)));
  ASSERT_TRUE(sim.waitFor([](const SimStats& s) { return s.reboots == 1; }, 5s));

  SimStats st = sim.stats();
  EXPECT_EQ(st.peakPushesAtOnce, 2);
  EXPECT_EQ(st.pushesAtOnce, 0);
  using Kind = SimEvent::Kind;
  std::vector<std::string> seen;
  for (const auto& e : st.events) {
    switch (e.kind) {
      case Kind::command:
        seen.push_back("command " + e.text);
        break;
      case Kind::pushed:
        seen.push_back(fmt::format("pushed {} {} {}", e.path, e.bytes, e.ok));
        break;
      case Kind::installed:
        seen.push_back(fmt::format("installed {} {} {}", e.text, e.path, e.bytes));
        EXPECT_EQ(e.digest, fileSha256(apk));
        break;
      case Kind::rebooted:
        seen.push_back("rebooted");
        break;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "pushed /data/local/tmp/p/1 134464 true",
                      "pushed /data/local/tmp/p/0 65536 true",
                      "command " + join,
                      "command pm install -r /data/local/tmp/b.apk",
                      "installed vn.velorin.karaoke /data/local/tmp/b.apk 200000",
                      "command reboot",
                      "rebooted",
                  }));
  EXPECT_EQ(fileSha256(apk).size(), 64u);
  EXPECT_EQ(fileSha256(dir.path() / "missing"), "");
}

// ---- Flow control and faults ----

TEST_F(SpeakerSimTest, SendsNoMoreThanOneUnacknowledgedWrite) {
  SimOptions o;
  o.faults = {{"flood", FaultAction::flood, 100000}};
  start(o);
  auto h = ready();
  auto opened = h->open("shell:flood", 1);
  ASSERT_TRUE(opened && opened->cmd == kOkay);
  RawMsg m;
  ASSERT_EQ(h->read(m), RawHost::Read::ok);
  ASSERT_EQ(m.cmd, kWrte);
  EXPECT_EQ(m.data.size(), 4096u);
  EXPECT_EQ(h->read(m, 300ms), RawHost::Read::timeout);
  std::string all = m.data;
  ASSERT_TRUE(h->send(kOkay, 1, opened->arg0));
  EXPECT_FALSE(h->readAtLeast(1, opened->arg0, 1 << 20, all));  // until CLSE
  std::erase(all, '\r');
  EXPECT_EQ(all.size(), 100000u);
}

TEST_F(SpeakerSimTest, FaultsOnOpen) {
  struct Case {
    const char* name;
    FaultAction action;
  };
  const Case cases[] = {
      {"drop", FaultAction::drop},
      {"refuse", FaultAction::refuse},
      {"oversized", FaultAction::oversized},
      {"truncated", FaultAction::truncated},
      {"bad checksum", FaultAction::badChecksum},
      {"stall", FaultAction::stall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    o.faults = {{"pm install", c.action}};
    start(o);
    auto h = ready();
    EXPECT_EQ(h->shell("echo fine").value_or(""), "fine\r\n");
    ASSERT_TRUE(h->send(kOpen, 9, 0, std::string("shell:pm install -r /x 2>&1\0", 28)));
    RawMsg m;
    switch (c.action) {
      case FaultAction::drop:
        EXPECT_EQ(h->read(m), RawHost::Read::closed);
        break;
      case FaultAction::refuse:
        ASSERT_EQ(h->read(m), RawHost::Read::ok);
        EXPECT_EQ(m.cmd, kClse);
        EXPECT_EQ(m.arg1, 9u);
        break;
      case FaultAction::oversized:
        ASSERT_EQ(h->read(m), RawHost::Read::ok);
        EXPECT_EQ(m.cmd, kOkay);
        ASSERT_EQ(h->read(m), RawHost::Read::ok);
        EXPECT_EQ(m.cmd, kWrte);
        EXPECT_EQ(m.length, (1u << 20) + 1);
        break;
      case FaultAction::truncated:
        ASSERT_EQ(h->read(m), RawHost::Read::ok);
        EXPECT_EQ(m.cmd, kOkay);
        EXPECT_EQ(h->read(m), RawHost::Read::closed);
        break;
      case FaultAction::badChecksum: {
        ASSERT_EQ(h->read(m), RawHost::Read::ok);
        EXPECT_EQ(m.cmd, kOkay);
        ASSERT_EQ(h->read(m), RawHost::Read::ok);
        EXPECT_EQ(m.cmd, kWrte);
        EXPECT_EQ(m.data, "\tpkg: /x\r\n");
        uint32_t sum = 0;
        for (unsigned char ch : m.data) sum += ch;
        EXPECT_NE(m.check, sum);
        EXPECT_NE(m.magic, ~kWrte);
        break;
      }
      case FaultAction::stall:
        EXPECT_EQ(h->read(m, 300ms), RawHost::Read::timeout);
        break;
      case FaultAction::flood:
        break;
    }
  }
}

TEST_F(SpeakerSimTest, RebootDropsTheLinkAndBoots) {
  SimOptions o;
  o.rebootDowntime = 300ms;
  SpeakerSim& sim = start(o);
  auto h = ready();
  auto other = ready();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(h->send(kOpen, 5, 0, std::string("shell:sync; reboot\0", 19)));
  RawMsg m;
  RawHost::Read r;
  while ((r = h->read(m)) == RawHost::Read::ok) {
  }
  EXPECT_EQ(r, RawHost::Read::closed);
  EXPECT_EQ(other->read(m), RawHost::Read::closed);
  EXPECT_EQ(sim.stats().reboots, 1);
  // While booting, connections are closed at once; afterwards the speaker answers again.
  bool back = testing::waitFor(
      [&] {
        RawHost again;
        return again.connect(sim.port()) && again.handshake().has_value();
      },
      5s);
  EXPECT_TRUE(back);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_GE(sim.stats().connectionsAccepted, 3);
}

TEST_F(SpeakerSimTest, RoundTripDelayAppliesToEveryExchange) {
  SimOptions o;
  o.rtt = 100ms;
  start(o);
  auto t0 = std::chrono::steady_clock::now();
  auto h = ready();                                     // CNXN: one exchange
  EXPECT_EQ(h->shell("echo x").value_or(""), "x\r\n");  // OPEN, OKAY of the WRTE, CLSE
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST_F(SpeakerSimTest, StopReturnsWhileASendIsBlocked) {
  SimOptions o;
  o.maxData = 1 << 20;
  o.socketBuffer = 4096;
  o.faults = {{"flood", FaultAction::flood, -1}};
  SpeakerSim& sim = start(o);
  RawHost h;
  ASSERT_TRUE(h.connect(sim.port(), 4096));
  ASSERT_TRUE(h.hello(0x01000000, 1 << 20).has_value());
  auto opened = h.open("shell:flood", 1);
  ASSERT_TRUE(opened && opened->cmd == kOkay);
  // The header of a large WRTE has arrived: the speaker is inside the send of that message,
  // which cannot finish while this host reads nothing.
  char head[24];
  ASSERT_TRUE(testing::waitFor(
      [&] { return ::recv(h.fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) == sizeof head; },
      10s));
  ASSERT_EQ(testing::le32(head), kWrte);
  ASSERT_GT(testing::le32(head + 12), 64u * 1024);
  auto stopped = std::async(std::launch::async, [&] { sim.stop(); });
  bool done = stopped.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(done) << "stop() waited behind a blocked send";
  if (!done) ::shutdown(h.fd, SHUT_RDWR);  // let it finish so the test can end
}

TEST_F(SpeakerSimTest, DropConnectionsKeepsListening) {
  SpeakerSim& sim = start();
  auto h = ready();
  sim.dropConnections();
  RawMsg m;
  EXPECT_EQ(h->read(m), RawHost::Read::closed);
  auto again = ready();
  EXPECT_EQ(again->shell("echo back").value_or(""), "back\r\n");
}

TEST(SpeakerSimMany, TwentyInOneProcess) {
  std::vector<std::unique_ptr<TempDir>> roots;
  std::vector<std::unique_ptr<SpeakerSim>> sims;
  for (int i = 0; i < 20; i++) {
    roots.push_back(std::make_unique<TempDir>("many"));
    SimOptions o;
    o.root = roots.back()->path();
    o.identity.serial = "S" + std::to_string(i);
    sims.push_back(std::make_unique<SpeakerSim>(o));
    ASSERT_TRUE(sims.back()->start().has_value());
  }
  std::vector<std::thread> hosts;
  std::atomic<int> good{0};
  for (int i = 0; i < 20; i++) {
    hosts.emplace_back([&, i] {
      RawHost h;
      if (!h.connect(sims[i]->port()) || !h.handshake()) return;
      if (h.shell("getprop ro.serialno") == "S" + std::to_string(i) + "\r\n") good++;
    });
  }
  for (auto& t : hosts) t.join();
  EXPECT_EQ(good, 20);
  for (auto& s : sims) s->stop();
}

// ---- The program ----

TEST(SpeakerSimProgram, ServesUntilTerminated) {
  TempDir root("prog");
  testing::Child sim({testing::buildDir() + "/speaker-sim", "--listen", "127.0.0.1:0", "--root",
                      root.path().string(), "--model", "VK-S2", "--package",
                      "vn.velorin.karaoke:120:1.2.0:velorin", "--auth", "never"});
  std::smatch match;
  std::string out;
  std::regex line("speaker-sim listening on 127\\.0\\.0\\.1:(\\d+)\n");
  ASSERT_TRUE(testing::waitFor(
      [&] {
        out = sim.out();
        return std::regex_search(out, match, line);
      },
      10s))
      << sim.err();
  uint16_t port = static_cast<uint16_t>(std::stoi(match[1]));
  RawHost h;
  ASSERT_TRUE(h.connect(port));
  HostKey& key = const_cast<HostKey&>(sharedKey());
  std::optional<RawMsg> cnxn;
  std::thread approver([&] {
    // SIGUSR1 allows the waiting key once the program printed nothing else: retry until the
    // handshake has finished.
    testing::waitFor(
        [&] {
          ::kill(sim.pid(), SIGUSR1);
          return sim.out().find("allowed 1 key") != std::string::npos;
        },
        10s);
  });
  cnxn = h.handshake(&key, 15s);
  approver.join();
  ASSERT_TRUE(cnxn.has_value());
  EXPECT_EQ(h.shell("getprop ro.product.model").value_or(""), "VK-S2\r\n");
  EXPECT_NE(h.shell("dumpsys package vn.velorin.karaoke").value_or("").find("versionName=1.2.0"),
            std::string::npos);
  sim.kill(SIGTERM);
  EXPECT_EQ(sim.wait(10s), 0);
}

TEST(SpeakerSimProgram, RejectsBadOptions) {
  testing::Child sim({testing::buildDir() + "/speaker-sim", "--root", "/tmp/x", "--auth", "maybe"});
  EXPECT_EQ(sim.wait(10s), 2);
  EXPECT_NE(sim.err().find("bad option --auth"), std::string::npos);
}

// ---- Debian's adb as the peer ----

// One adb server of our own: its own HOME (so its own key) and port, killed on every path.
class AdbHost {
 public:
  AdbHost() : home_("adb-home"), port_(std::to_string(5100 + counter_++)) {}
  ~AdbHost() {
    run({"kill-server"}, 20s);
    killLeftoverServer();
  }

  struct Result {
    int status = -1;
    std::string out;
  };
  Result run(std::vector<std::string> args, std::chrono::milliseconds limit = 30s) {
    args.insert(args.begin(), "/usr/bin/adb");
    testing::Child c(args, {{"HOME", home_.path().string()},
                            {"ANDROID_ADB_SERVER_PORT", port_},
                            {"ANDROID_SDK_HOME", home_.path().string()}});
    auto st = c.wait(limit);
    if (!st) c.kill(SIGKILL);
    return {st.value_or(-1), c.out() + c.err()};
  }
  fs::path home() const { return home_.path(); }

 private:
  // Should "kill-server" have failed, ends our server directly.
  void killLeftoverServer() {
    if (testing::waitFor([&] { return serverPid() == 0; }, 5s)) return;
    ADD_FAILURE() << "adb kill-server left its server running";
    ::kill(serverPid(), SIGKILL);
  }

  // Our server: the process in this network namespace whose command line is
  // "adb -L tcp:<port> fork-server server ..."; 0 when there is none.
  pid_t serverPid() const {
    std::error_code ec;
    auto ourNet = fs::read_symlink("/proc/self/ns/net", ec);
    if (ec) return 0;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code nsErr;
      if (fs::read_symlink(e.path() / "ns/net", nsErr) != ourNet || nsErr) continue;
      std::string cmd = testing::readFile((e.path() / "cmdline").string()).value_or("");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd.find("fork-server") != std::string::npos &&
          cmd.find("tcp:" + port_ + " ") != std::string::npos) {
        return std::stoi(pid);
      }
    }
    return 0;
  }

  static inline std::atomic<int> counter_{0};
  TempDir home_;
  std::string port_;
};

class SpeakerSimAdb : public SpeakerSimTest {
 protected:
  void SetUp() override {
    if (!gPrivateNetwork) GTEST_SKIP() << "needs a private network namespace (run as root)";
    if (!fs::exists("/usr/bin/adb")) GTEST_SKIP() << "Debian's adb is not installed";
  }
  void TearDown() override {
    if (!sim_) return;
    auto errors = sim_->stats().protocolErrors;
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  std::string serial() { return "127.0.0.1:" + std::to_string(sim_->port()); }
};

TEST_F(SpeakerSimAdb, ShellCommandsGiveTheSpeakerOutput) {
  SimOptions o;
  o.packages = {{"vn.velorin.karaoke", 120, "1.2.0", "velorin", 0}};
  start(o);
  AdbHost adb;
  auto c = adb.run({"connect", serial()});
  ASSERT_NE(c.out.find("connected to " + serial()), std::string::npos) << c.out;
  ASSERT_EQ(adb.run({"-s", serial(), "wait-for-device"}, 20s).status, 0);
  EXPECT_NE(adb.run({"devices", "-l"}).out.find(" device product:VK-S1 model:VK_S1 device:VK-S1"),
            std::string::npos);
  struct Case {
    std::string cmd, want;
  };
  const Case cases[] = {
      {identityCommand(),
       "VK-S1\r\nSIM0000001\r\n19\r\nuid=0(root) gid=0(root) context=u:r:shell:s0\r\n"
       "00:00:00:00:00:00\r\n02:1a:11:f0:00:01\r\n"},
      {"cat /data/nope", "cat: /data/nope: No such file or directory\r\n"},
      {"no_such_tool", "/system/bin/sh: no_such_tool: not found\r\n"},
      {"mkdir -p /data/local/tmp/tolvex && ls /data/local/tmp", "tolvex\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cmd);
    EXPECT_EQ(adb.run({"-s", serial(), "shell", k.cmd}).out, k.want);
  }
  auto dump = adb.run({"-s", serial(), "shell", "dumpsys package vn.velorin.karaoke"}).out;
  EXPECT_NE(dump.find("Package [vn.velorin.karaoke]"), std::string::npos);
  EXPECT_NE(dump.find("versionCode=120 "), std::string::npos);
  EXPECT_EQ(sim_->stats().hostVersion, 0x01000001u);
  EXPECT_EQ(sim_->stats().hostMaxData, 1u << 20);
}

TEST_F(SpeakerSimAdb, PushWritesFilesWithContentAndMode) {
  SpeakerSim& sim = start();
  AdbHost adb;
  ASSERT_NE(adb.run({"connect", serial()}).out.find("connected"), std::string::npos);
  ASSERT_EQ(adb.run({"-s", serial(), "wait-for-device"}, 20s).status, 0);
  TempDir local("adb-push");
  struct Case {
    size_t size;
    unsigned mode;
    std::string remote;  // a directory pushes under the file's own name
  };
  const Case cases[] = {
      {100, 0644, "/data/local/tmp/small.bin"},
      {65536, 0644, "/data/local/tmp/tolvex/exact64k.bin"},
      {65537, 0755, "/data/local/tmp/tolvex/install.sh"},
      {3 << 20, 0644, "/data/local/tmp/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::path src = local.path() / ("f" + std::to_string(c.size) + ".bin");
    std::string content = pseudoRandom(c.size, static_cast<uint32_t>(c.size) + 7);
    std::ofstream(src, std::ios::binary) << content;
    fs::permissions(src, static_cast<fs::perms>(c.mode));
    auto r = adb.run({"-s", serial(), "push", src.string(), c.remote});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string remote = c.remote.ends_with("/") ? c.remote + src.filename().string() : c.remote;
    fs::path dst = rootPath(remote);
    EXPECT_EQ(readAll(dst), content);
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(sim.stats().bytesPushed[remote], static_cast<int64_t>(c.size));
  }
  // Pulling a file back (RECV) and listing a folder (LIST) give what was pushed.
  fs::path back = local.path() / "back.bin";
  ASSERT_EQ(adb.run({"-s", serial(), "pull", "/data/local/tmp/f3145728.bin", back.string()}).status,
            0);
  EXPECT_EQ(readAll(back), readAll(rootPath("/data/local/tmp/f3145728.bin")));
  auto listing = adb.run({"-s", serial(), "ls", "/data/local/tmp/tolvex"}).out;
  EXPECT_NE(listing.find(" exact64k.bin\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" install.sh\n"), std::string::npos) << listing;
  // The speaker's own listing agrees with what was pushed.
  auto ls = adb.run({"-s", serial(), "shell", "ls -l /data/local/tmp/tolvex/install.sh"}).out;
  EXPECT_TRUE(std::regex_match(ls, std::regex("-rwxr-xr-x root     root        65537 \\S+ \\S+ "
                                              "/data/local/tmp/tolvex/install\\.sh\r\n")))
      << ls;
}

TEST_F(SpeakerSimAdb, KeyApprovedAfterADelayIsRemembered) {
  TempDir keys("adb-keys");
  SimOptions o;
  o.auth = AuthMode::delay;
  o.approveDelay = 1s;
  o.trustedKeysFile = keys.path() / "adb_keys";
  SpeakerSim& sim = start(o);
  AdbHost adb;
  adb.run({"connect", serial()});
  ASSERT_EQ(adb.run({"-s", serial(), "wait-for-device"}, 20s).status, 0);
  EXPECT_EQ(adb.run({"-s", serial(), "shell", "echo hello"}).out, "hello\r\n");
  EXPECT_EQ(sim.stats().keysOffered, 1);
  ASSERT_EQ(sim.trustedKeys().size(), 1u);
  // The file holds adb's own public key, as adb wrote it next to its private key.
  std::string adbPub = readAll(adb.home() / ".android/adbkey.pub");
  std::string stored = readAll(o.trustedKeysFile);
  EXPECT_EQ(stored.substr(0, stored.find(' ')), adbPub.substr(0, adbPub.find(' ')));

  // A fresh speaker reading the same file knows the key: a signature is enough.
  sim.stop();
  adb.run({"disconnect"});
  o.auth = AuthMode::refuse;
  SpeakerSim& again = start(o);
  adb.run({"connect", serial()});
  ASSERT_EQ(adb.run({"-s", serial(), "wait-for-device"}, 20s).status, 0);
  EXPECT_EQ(adb.run({"-s", serial(), "shell", "echo again"}).out, "again\r\n");
  EXPECT_EQ(again.stats().keysOffered, 0);
  EXPECT_GE(again.stats().signaturesAccepted, 1);
}

TEST_F(SpeakerSimAdb, KeyWaitsForExplicitApproval) {
  SimOptions o;
  o.auth = AuthMode::never;
  SpeakerSim& sim = start(o);
  AdbHost adb;
  adb.run({"connect", serial()});
  ASSERT_TRUE(sim.waitFor([](const SimStats& s) { return s.pendingKeys.size() == 1; }, 20s));
  EXPECT_NE(adb.run({"devices"}).out.find(serial() + "\tunauthorized"), std::string::npos);
  EXPECT_EQ(sim.approvePendingKeys(), 1);
  ASSERT_EQ(adb.run({"-s", serial(), "wait-for-device"}, 20s).status, 0);
  EXPECT_EQ(adb.run({"-s", serial(), "shell", "id"}).out,
            "uid=0(root) gid=0(root) context=u:r:shell:s0\r\n");
}

}  // namespace
}  // namespace tolvex::sim
