// The client against the speaker simulator, a device implementation written independently of
// it: handshakes in every authentication mode, shell output as a terminal produces it, pushes
// checked on the speaker's side, and a connection closed under a running command.
#include "speaker-sim/sim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <sstream>

#include "adb/connection.h"
#include "adb/key.h"
#include "adb/stream.h"

namespace tolvex::adb {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sim::AuthMode;
using sim::SimOptions;
using sim::SpeakerSim;

const RsaKey& testKey() {
  static RsaKey key = *generateKey();
  return key;
}

std::string keyText(const RsaKey& key) {
  auto b = adbPublicKey(key);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

void expectIdle(Adb& a) {
  EXPECT_FALSE(a.c->deadline());
  EXPECT_TRUE(a.muFreeForTest());
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("tolvex-adb-sim-" + std::to_string(rd()));
  }
  void TearDown() override { finish(); }

  // Checks that the speaker saw no protocol error, then stops it and removes its files.
  void finish() {
    if (!sim_) return;
    auto errors = sim_->stats().protocolErrors;
    EXPECT_TRUE(errors.empty()) << "first protocol error: " << errors.front();
    sim_->stop();
    sim_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  SpeakerSim& start(SimOptions o = {}) {
    o.root = root_;
    sim_ = std::make_unique<SpeakerSim>(std::move(o));
    auto r = sim_->start();
    EXPECT_TRUE(r) << r.error().message;
    return *sim_;
  }

  Result<std::shared_ptr<Adb>> connect(std::chrono::milliseconds dial = 2s,
                                       std::chrono::milliseconds authWait = 2s, Timings t = {}) {
    return adbConnect(sim_->address(), testKey(), dial, authWait, t);
  }

  std::shared_ptr<Adb> mustConnect() {
    auto a = connect();
    EXPECT_TRUE(a) << a.error().message;
    return a ? *a : nullptr;
  }

  std::string speakerFile(const std::string& path) {
    auto p = sim_->hostPath(path);
    if (!p) return {};
    std::ifstream in(*p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  std::unique_ptr<SpeakerSim> sim_;
};

TEST_F(SimTest, HandshakeInEveryAuthMode) {
  struct Case {
    std::string name;
    AuthMode mode;
    std::chrono::milliseconds approveDelay;
    bool trusted;  // the speaker knows our key beforehand
    std::chrono::milliseconds dial, authWait;
    std::string want;  // "" success, "auth_wait" errAuthWait, else the message
    int keysOffered;
  };
  const Case cases[] = {
      {"no authentication", AuthMode::none, 0ms, false, 2s, 2s, "", 0},
      {"known key", AuthMode::approve, 0ms, true, 2s, 2s, "", 0},
      {"new key allowed at once", AuthMode::approve, 0ms, false, 2s, 2s, "", 1},
      // Allowed after longer than the dial time-out: the auth wait applies from the key on.
      {"new key allowed within the wait", AuthMode::delay, 800ms, false, 400ms, 3s, "", 1},
      {"new key allowed too late", AuthMode::delay, 3s, false, 2s, 400ms, "auth_wait", 1},
      {"prompt never answered", AuthMode::never, 0ms, false, 2s, 400ms, "auth_wait", 1},
      {"user declines", AuthMode::refuse, 0ms, false, 2s, 2s, "auth_rejected", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    o.auth = c.mode;
    o.approveDelay = c.approveDelay;
    auto& sim = start(o);
    if (c.trusted) {
      ASSERT_TRUE(sim.trustKey(keyText(testKey())));
    }
    auto startAt = Clock::now();
    auto a = connect(c.dial, c.authWait);
    auto took = Clock::now() - startAt;
    auto st = sim.stats();
    EXPECT_EQ(st.keysOffered, c.keysOffered);
    if (c.want.empty()) {
      ASSERT_TRUE(a) << a.error().message;
      expectIdle(**a);
      EXPECT_EQ((*a)->Banner, std::string("device::ro.product.name=VK-S1;ro.product.model=VK-S1;"
                                          "ro.product.device=VK-S1;\0",
                                          78));
      EXPECT_EQ(st.tokensSent, c.mode == AuthMode::none ? 0 : c.trusted ? 1 : 2);
      auto out = (*a)->Shell("echo ok");
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(*out, "ok\n");
      (*a)->Close();
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().isAuthWait(), c.want == "auth_wait");
      EXPECT_EQ(a.error().message, c.want);
      if (c.want == "auth_wait") {
        EXPECT_GE(took, c.authWait);
        EXPECT_LT(took, c.authWait + 1s);
      }
    }
    finish();
  }
}

// A key the user has allowed once is known from then on: the signature alone suffices.
TEST_F(SimTest, AllowedKeyIsKnownNextTime) {
  SimOptions o;
  o.auth = AuthMode::never;
  auto& sim = start(o);
  auto a = connect(2s, 300ms);
  ASSERT_FALSE(a);
  ASSERT_TRUE(a.error().isAuthWait());
  sim.setAuth(AuthMode::approve);
  a = connect(2s, 300ms);
  ASSERT_TRUE(a) << a.error().message;
  (*a)->Close();
  EXPECT_EQ(sim.stats().keysOffered, 2);
  EXPECT_EQ(sim.trustedKeys(), std::vector<std::string>{keyText(testKey()).substr(0, 700)});
  auto b = connect(2s, 300ms);
  ASSERT_TRUE(b) << b.error().message;
  (*b)->Close();
  auto st = sim.stats();
  EXPECT_EQ(st.keysOffered, 2);
  EXPECT_EQ(st.signaturesAccepted, 1);
}

// A connection that may not offer the key gets in on a signature alone, and when the speaker
// refuses the signature (its user allowed the key for one connection only) it gives up without
// asking the user again.
TEST_F(SimTest, AConnectionThatMayNotOfferTheKeyNeverAsksTheUser) {
  struct Case {
    const char* name;
    bool alwaysAllow;
    bool connects;
  };
  const Case cases[] = {{"key allowed always", true, true},
                        {"key allowed for one connection", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    o.auth = AuthMode::approve;
    o.alwaysAllow = c.alwaysAllow;
    auto& sim = start(o);
    auto first = connect();
    ASSERT_TRUE(first) << first.error().message;
    auto second = adbConnect(sim.address(), testKey(), 2s, 2s, {}, KeyOffer::never);
    EXPECT_EQ(second.has_value(), c.connects);
    if (!second) {
      EXPECT_EQ(second.error().message, "signature refused");
    }
    auto st = sim.stats();
    EXPECT_EQ(st.keysOffered, 1) << "the user is asked once";
    EXPECT_TRUE(st.pendingKeys.empty());
    if (second) {
      EXPECT_EQ((*second)->Shell("echo two").value_or(""), "two\n");
      (*second)->Close();
    }
    EXPECT_EQ((*first)->Shell("echo one").value_or(""), "one\n");
    (*first)->Close();
    finish();
  }
}

TEST_F(SimTest, HandshakeFaultsAndSendLimit) {
  struct Case {
    std::string name;
    sim::HandshakeFault fault;
    std::string want;  // "" success; "..." prefix: a suffix of the message
    std::chrono::milliseconds dial = 5s;
  };
  const Case cases[] = {
      {"speaker keeps sending non-tokens", sim::HandshakeFault::noise, "handshake_failed"},
      {"message over 1 MiB", sim::HandshakeFault::oversized, "bad packet"},
      {"message of exactly 1 MiB", sim::HandshakeFault::exact1MiB, ""},
      {"short token", sim::HandshakeFault::shortToken, "sign token: 16 bytes, want 20"},
      {"silent speaker", sim::HandshakeFault::stall, "...: i/o timeout", 500ms},
      {"speaker hangs up", sim::HandshakeFault::drop, "...: connection closed by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    o.auth = AuthMode::approve;
    o.handshakeFault = c.fault;
    start(o);
    auto a = connect(c.dial, 500ms);
    if (c.want.empty()) {
      ASSERT_TRUE(a) << a.error().message;
      (*a)->Close();
    } else {
      ASSERT_FALSE(a);
      EXPECT_FALSE(a.error().isAuthWait());
      if (c.want.starts_with("...")) {
        EXPECT_TRUE(a.error().message.ends_with(c.want.substr(3))) << a.error().message;
      } else {
        EXPECT_EQ(a.error().message, c.want);
      }
    }
    finish();
  }

  struct Limit {
    std::uint32_t announced;
    std::size_t want;
  };
  for (const Limit l : {Limit{0, 1024}, Limit{4096, 4096}, Limit{1048576, 262144}}) {
    SCOPED_TRACE(l.announced);
    SimOptions o;
    o.maxData = l.announced;
    auto& sim = start(o);
    auto a = connect();
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ((*a)->maxData, l.want);
    auto st = sim.stats();
    EXPECT_EQ(st.hostVersion, 0x01000000u);
    EXPECT_EQ(st.hostMaxData, 4096u);
    EXPECT_EQ(st.hostBanner, std::string("host::\0", 7));
    (*a)->Close();
    finish();
  }
}

TEST_F(SimTest, ShellAndShellLinesOverTheTerminal) {
  auto& sim = start();
  auto a = mustConnect();
  ASSERT_TRUE(a);
  // The old daemon's shell writes through a terminal: every line ends in CR LF.
  auto out = a->Shell("echo one; echo two");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "one\ntwo\n");
  expectIdle(*a);
  out = a->Shell("true");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "");
  out = a->Shell("getprop ro.product.model; id");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->starts_with("VK-S1\nuid=0(root)")) << *out;

  std::vector<std::string> lines;
  auto collect = [&](std::string_view l) { lines.emplace_back(l); };
  auto r = a->ShellLines("echo a; echo; echo -n last", 2s, collect);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "last"}));
  expectIdle(*a);
  lines.clear();
  r = a->ShellLines("true", 2s, collect);
  ASSERT_TRUE(r);
  EXPECT_TRUE(lines.empty());

  // Output at least once per idle limit keeps a long command going; silence ends it.
  lines.clear();
  r = a->ShellLines("echo a; sleep 1; echo b; sleep 1; echo c", 1500ms, collect);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
  auto start = Clock::now();
  r = a->ShellLines("echo x; sleep 5", 400ms, collect);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.ends_with("i/o timeout")) << r.error().message;
  EXPECT_LT(Clock::now() - start, 2s);
  expectIdle(*a);
  a->Close();

  // The same limit for the whole of Shell comes from Timings.
  auto b = connect(2s, 2s, Timings{.shell = 400ms});
  ASSERT_TRUE(b);
  start = Clock::now();
  auto slow = (*b)->Shell("sleep 5");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message.ends_with("i/o timeout")) << slow.error().message;
  EXPECT_LT(Clock::now() - start, 2s);
  expectIdle(**b);
  (*b)->Close();
  (void)sim;
}

TEST_F(SimTest, CloseFromAnotherTaskEndsABlockedShell) {
  start();
  auto a = mustConnect();
  ASSERT_TRUE(a);
  auto shell = std::async(std::launch::async, [a] { return a->Shell("sleep 100"); });
  ASSERT_TRUE(sim_->waitFor([](const sim::SimStats& s) { return !s.commands.empty(); }, 2s));
  ASSERT_EQ(shell.wait_for(200ms), std::future_status::timeout);
  auto start = Clock::now();
  a->Close();
  ASSERT_EQ(shell.wait_for(1s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(shell.get());
  expectIdle(*a);
}

TEST_F(SimTest, MisbehavingServices) {
  struct Case {
    std::string name;
    sim::CommandFault fault;
    std::string want;  // "..." prefix: a suffix of the message
  };
  const Case cases[] = {
      {"refused", {"bad", sim::FaultAction::refuse}, "speaker refused shell:bad"},
      {"oversized message", {"bad", sim::FaultAction::oversized}, "bad packet"},
      {"endless output", {"bad", sim::FaultAction::flood, -1}, "speaker output too large"},
      {"lost link", {"bad", sim::FaultAction::drop}, "...: connection closed by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    o.faults = {c.fault};
    start(o);
    auto a = mustConnect();
    ASSERT_TRUE(a);
    auto out = a->Shell("bad");
    ASSERT_FALSE(out);
    if (c.want.starts_with("...")) {
      EXPECT_TRUE(out.error().message.ends_with(c.want.substr(3))) << out.error().message;
    } else {
      EXPECT_EQ(out.error().message, c.want);
    }
    expectIdle(*a);
    a->Close();
    finish();
  }
}

TEST_F(SimTest, PushFramesContentAndProgress) {
  struct Case {
    std::size_t size;
    std::uint32_t limit;
  };
  for (const Case c : {Case{0, 4096}, Case{65536, 4096}, Case{65537, 4096}, Case{65537, 262144},
                       Case{300000, 262144}}) {
    SCOPED_TRACE(fmt::format("{} bytes, limit {}", c.size, c.limit));
    SimOptions o;
    o.maxData = c.limit;
    auto& sim = start(o);
    auto a = mustConnect();
    ASSERT_TRUE(a);
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
    std::istringstream src(data);
    std::vector<std::int64_t> sent;
    auto r = a->Push(src, 5, "/data/local/tmp/f.bin", 420, [&](std::int64_t s, std::int64_t total) {
      EXPECT_EQ(total, 5);
      sent.push_back(s);
    });
    ASSERT_TRUE(r) << r.error().message;
    expectIdle(*a);
    std::vector<std::int64_t> want;
    for (std::size_t off = 65536; off < c.size + 65536; off += 65536) {
      want.push_back(static_cast<std::int64_t>(std::min(off, c.size)));
    }
    EXPECT_EQ(sent, want);
    EXPECT_EQ(speakerFile("/data/local/tmp/f.bin"), data);
    auto st = sim.stats();
    ASSERT_EQ(st.pushes.size(), 1u);
    EXPECT_EQ(st.pushes[0].path, "/data/local/tmp/f.bin");
    EXPECT_EQ(st.pushes[0].mode, 0644u);
    EXPECT_EQ(st.pushes[0].bytes, static_cast<std::int64_t>(c.size));
    EXPECT_TRUE(st.pushes[0].ok);
    // The connection goes on: the speaker's late CLSE of the sync stream is skipped.
    auto ls = a->Shell("ls -l /data/local/tmp/f.bin");
    ASSERT_TRUE(ls) << ls.error().message;
    EXPECT_NE(ls->find(fmt::format(" {} ", c.size)), std::string::npos) << *ls;
    a->Close();
    finish();
  }
}

// A source that yields `good` bytes and then fails like a disk read error.
class FailingSource : public std::streambuf {
 public:
  explicit FailingSource(std::size_t good) : data_(good, 'g') {}

 protected:
  int_type underflow() override {
    if (served_) throw std::ios_base::failure("disk read error");
    served_ = true;
    setg(data_.data(), data_.data(), data_.data() + data_.size());
    return traits_type::to_int_type(data_[0]);
  }

 private:
  std::string data_;
  bool served_ = false;
};

TEST_F(SimTest, PushFailures) {
  auto& sim = start();
  auto a = mustConnect();
  ASSERT_TRUE(a);
  std::istringstream src("#!/system/bin/sh\n");
  // This daemon refuses the path right after the request and ends the service. A small file
  // has gone out whole with the request, so the failure frame is the answer; a larger one is
  // still being written when the speaker closes the stream, and the failure frame it sent
  // before is the reason all the same.
  auto r = a->Push(src, 17, "/system/bin/x.sh", 493, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "push failed: Read-only file system");
  expectIdle(*a);
  std::istringstream large(std::string(200000, 'L'));
  r = a->Push(large, 200000, "/system/bin/x.sh", 493, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "push failed: Read-only file system");
  expectIdle(*a);
  // The failed push leaves the connection usable.
  std::istringstream again("#!/system/bin/sh\n");
  ASSERT_TRUE(a->Push(again, 17, "/data/local/tmp/x.sh", 493, nullptr));
  EXPECT_EQ(sim.stats().pushes.back().mode, 0755u);
  a->Close();

  sim.setFaults({{"sync:", sim::FaultAction::refuse}});
  auto b = mustConnect();
  ASSERT_TRUE(b);
  std::istringstream src2("x");
  r = b->Push(src2, 1, "/data/local/tmp/y", 420, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "speaker refused sync:");
  expectIdle(*b);
  b->Close();

  sim.setFaults({});
  auto d = mustConnect();
  ASSERT_TRUE(d);
  FailingSource failing(100000);
  std::istream broken(&failing);
  r = d->Push(broken, 300000, "/data/local/tmp/w", 420, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read source: I/O error");
  expectIdle(*d);
  // The stream was closed from this side: the speaker abandons the file.
  ASSERT_TRUE(sim.waitFor(
      [](const sim::SimStats& s) { return !s.pushes.empty() && !s.pushes.back().failure.empty(); },
      2s));
  EXPECT_FALSE(sim.stats().pushes.back().ok);
  d->Close();

  sim.setDropAfterPushBytes(100000);
  auto c = mustConnect();
  ASSERT_TRUE(c);
  std::istringstream big(std::string(300000, 'b'));
  r = c->Push(big, 300000, "/data/local/tmp/z", 420, nullptr);
  ASSERT_FALSE(r);
  expectIdle(*c);
  c->Close();
}

}  // namespace
}  // namespace tolvex::adb
