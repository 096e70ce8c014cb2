// Exact protocol behaviour of the client against a scripted peer: the bytes it sends, and the
// malformed or hostile input that a real device does not produce.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "adb/connection.h"
#include "adb/key.h"
#include "adb/peer.h"
#include "adb/stream.h"

namespace tolvex::adb {
namespace {

using namespace std::chrono_literals;
using testing::PeerConn;
using testing::RawMsg;
using testing::ScriptedPeer;
using Clock = std::chrono::steady_clock;

const RsaKey& testKey() {
  static RsaKey key = *generateKey();
  return key;
}

// After every operation: no deadline left on the connection and `mu` free.
void expectIdle(Adb& a) {
  EXPECT_FALSE(a.c->deadline());
  EXPECT_TRUE(a.muFreeForTest());
}

Result<std::shared_ptr<Adb>> connect(const ScriptedPeer& peer, Timings t = {},
                                     std::chrono::milliseconds dial = 2s,
                                     std::chrono::milliseconds authWait = 2s) {
  return adbConnect(peer.address(), testKey(), dial, authWait, t);
}

std::string le32s(std::uint32_t v) {
  std::string s;
  testing::putLe32(s, v);
  return s;
}

// The peer side of one stream: accepts the next OPEN, sends `pieces` as WRTEs (each waiting for
// the host's OKAY), then CLSE, and waits for the host's CLSE. Returns the service text.
std::string serveStream(PeerConn& p, const std::vector<std::string>& pieces,
                        std::uint32_t remote = 77) {
  RawMsg m;
  if (!p.readUntil(kOPEN, m)) return {};
  std::uint32_t local = m.arg0;
  p.send(kOKAY, remote, local);
  for (const auto& piece : pieces) {
    p.send(kWRTE, remote, local, piece);
    if (!p.readUntil(kOKAY, m)) return m.data;
  }
  p.send(kCLSE, remote, local);
  RawMsg close;
  p.readUntil(kCLSE, close);
  return m.data;
}

TEST(Handshake, HostCnxnBytesAndSpeakerBanner) {
  RawMsg got;
  ScriptedPeer peer([&](PeerConn& p) {
    if (!p.readMsg(got)) return;
    // A CNXN whose checksum and magic are wrong is taken all the same.
    std::string banner("device::ro.product.model=VK;\0", 29);
    std::string h = testing::header(kCNXN, kProtocolVersion, 8192, banner.size());
    h.replace(16, 8, std::string(8, '\x5a'));
    p.sendRaw(h + banner);
    p.waitForClose();
  });
  auto a = connect(peer);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ((*a)->Banner, std::string("device::ro.product.model=VK;\0", 29));
  EXPECT_EQ((*a)->maxData, 8192u);
  EXPECT_EQ((*a)->nextID, 1u);
  expectIdle(**a);
  (*a)->Close();
  peer.join();
  EXPECT_EQ(got.cmd, 0x4E584E43u);
  EXPECT_EQ(got.arg0, 0x01000000u);
  EXPECT_EQ(got.arg1, 4096u);
  EXPECT_EQ(got.len, 7u);
  EXPECT_EQ(got.checksum, 0x232u);
  EXPECT_EQ(got.magic, 0xB1A7B1BCu);
  EXPECT_EQ(got.data, std::string("host::\0", 7));
}

TEST(Handshake, SpeakerSendLimitIsClamped) {
  struct Case {
    std::uint32_t announced;
    std::size_t want;
  };
  const Case cases[] = {{0, 1024},         {1023, 1024},        {1024, 1024},
                        {4096, 4096},      {262144, 262144},    {262145, 262144},
                        {1048576, 262144}, {0xFFFFFFFF, 262144}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    ScriptedPeer peer([&](PeerConn& p) {
      p.acceptCnxn(c.announced);
      p.waitForClose();
    });
    auto a = connect(peer);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ((*a)->maxData, c.want);
    (*a)->Close();
  }
}

// Messages of exactly 1 MiB are read; one byte more is "bad packet" without reading on.
TEST(Handshake, PayloadSizeLimit) {
  struct Case {
    std::uint32_t size;
    bool ok;
  };
  for (const Case c : {Case{1048576, true}, Case{1048577, false}}) {
    SCOPED_TRACE(c.size);
    ScriptedPeer peer([&](PeerConn& p) {
      RawMsg m;
      p.readMsg(m);
      std::string big(c.size, 'z');
      p.sendRaw(testing::header(kAUTH, 9, 0, c.size, big));  // ignored by the handshake
      p.sendRaw(big);
      p.send(kCNXN, kProtocolVersion, 4096, "device::");
      p.waitForClose();
    });
    auto a = connect(peer);
    if (c.ok) {
      ASSERT_TRUE(a) << a.error().message;
      (*a)->Close();
      continue;
    }
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, "bad packet");
  }
}

TEST(Handshake, SixMessagesWithoutCnxn) {
  for (int noise : {5, 6}) {
    SCOPED_TRACE(noise);
    ScriptedPeer peer([&](PeerConn& p) {
      RawMsg m;
      p.readMsg(m);
      for (int i = 0; i < noise; ++i) p.send(kAUTH, kAuthSignature, 0, "xx");
      p.send(kCNXN, kProtocolVersion, 4096, "device::");
      p.waitForClose();
    });
    auto a = connect(peer);
    if (noise == 5) {
      ASSERT_TRUE(a) << a.error().message;
      (*a)->Close();
      continue;
    }
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, "handshake_failed");
  }
}

// Token, signature, token, public key; the speaker's user allows the key after longer than the
// dial time-out but within the auth wait.
TEST(Handshake, PublicKeySentAfterRefusedSignatureAndDeadlineExtended) {
  std::vector<RawMsg> got;
  ScriptedPeer peer([&](PeerConn& p) {
    RawMsg m;
    p.readMsg(m);
    std::string token(20, '\x11');
    p.send(kAUTH, kAuthToken, 0, token);
    if (!p.readMsg(m)) return;
    got.push_back(m);
    p.send(kAUTH, kAuthToken, 0, token);
    if (!p.readMsg(m)) return;
    got.push_back(m);
    std::this_thread::sleep_for(700ms);  // the person walks to the speaker
    p.send(kCNXN, kProtocolVersion, 4096, "device::");
    p.waitForClose();
  });
  auto a = connect(peer, {}, 300ms, 5s);
  ASSERT_TRUE(a) << a.error().message;
  expectIdle(**a);
  (*a)->Close();
  peer.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].cmd, kAUTH);
  EXPECT_EQ(got[0].arg0, 2u);
  EXPECT_EQ(got[0].len, 256u);
  EXPECT_EQ(got[1].cmd, kAUTH);
  EXPECT_EQ(got[1].arg0, 3u);
  EXPECT_EQ(got[1].arg1, 0u);
  auto pub = adbPublicKey(testKey());
  EXPECT_EQ(got[1].data, std::string(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

TEST(Handshake, FailuresAroundAuthentication) {
  struct Case {
    std::string name;
    std::function<void(PeerConn&)> script;
    bool authWait;     // the error is errAuthWait
    std::string want;  // else: the exact message, or a suffix when it starts with "..."
  };
  auto tokens = [](int n, bool thenClose) {
    return [=](PeerConn& p) {
      RawMsg m;
      p.readMsg(m);
      for (int i = 0; i < n; ++i) {
        p.send(kAUTH, kAuthToken, 0, std::string(20, 'k'));
        if (!p.readMsg(m)) return;
      }
      if (thenClose) return;
      p.waitForClose();
    };
  };
  const Case cases[] = {
      {"silent before any token", [](PeerConn& p) { p.waitForClose(); }, false, "...: i/o timeout"},
      {"closes before any token",
       [](PeerConn& p) {
         RawMsg m;
         p.readMsg(m);
       },
       false, "...: connection closed by peer"},
      {"silent after the key", tokens(2, false), true, ""},
      {"closes after the key", tokens(2, true), true, ""},
      {"third token", tokens(3, false), false, "auth_rejected"},
      {"short token",
       [](PeerConn& p) {
         RawMsg m;
         p.readMsg(m);
         p.send(kAUTH, kAuthToken, 0, std::string(16, 'k'));
         p.waitForClose();
       },
       false, "sign token: 16 bytes, want 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    auto start = Clock::now();
    auto a = connect(peer, {}, 400ms, 400ms);
    ASSERT_FALSE(a);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(a.error().isAuthWait(), c.authWait) << a.error().message;
    if (c.authWait) {
      EXPECT_EQ(a.error().message, "auth_wait");
    } else if (c.want.starts_with("...")) {
      EXPECT_TRUE(a.error().message.ends_with(c.want.substr(3))) << a.error().message;
    } else {
      EXPECT_EQ(a.error().message, c.want);
    }
  }
}

TEST(Streams, IdsInOrderLateMessagesSkippedAndCrLfFolded) {
  std::vector<std::uint32_t> openIds;
  std::vector<std::string> services;
  ScriptedPeer peer([&](PeerConn& p) {
    p.acceptCnxn();
    RawMsg m;
    // Stream 1: two lines ended by CR LF, one by CR CR LF.
    p.readUntil(kOPEN, m);
    openIds.push_back(m.arg0);
    services.push_back(m.data);
    p.send(kOKAY, 500, m.arg0);
    p.send(kWRTE, 500, m.arg0, "one\r\ntwo\r\n");
    p.readUntil(kOKAY, m);
    p.send(kWRTE, 500, 1, "thr\r\r\n");
    p.readUntil(kOKAY, m);
    p.send(kCLSE, 500, 1);
    // Stream 2 opens before the host's CLSE of stream 1 is answered: late messages for id 1
    // (and for an id never used) arrive in between and are skipped.
    p.readUntil(kOPEN, m);
    openIds.push_back(m.arg0);
    p.send(kCLSE, 500, 1);
    p.send(kOKAY, 500, 1);
    p.send(kWRTE, 500, 99, "stray");
    p.send(kOKAY, 501, m.arg0);
    p.send(kOKAY, 500, 1);
    p.send(kWRTE, 501, m.arg0, "B");
    p.readUntil(kOKAY, m);
    p.send(kCLSE, 501, 2);
    // Stream 3 is refused.
    p.readUntil(kOPEN, m);
    openIds.push_back(m.arg0);
    p.send(kCLSE, 0, m.arg0);
    p.waitForClose();
  });
  auto a = connect(peer);
  ASSERT_TRUE(a) << a.error().message;
  auto out = (*a)->Shell("echo 'x'");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "one\ntwo\nthr\r\n");
  expectIdle(**a);
  out = (*a)->Shell("b");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "B");
  out = (*a)->Shell("c");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "speaker refused shell:c");
  expectIdle(**a);
  (*a)->Close();
  peer.join();
  EXPECT_EQ(openIds, (std::vector<std::uint32_t>{1, 2, 3}));
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0], std::string("shell:echo 'x'\0", 15));
}

TEST(Streams, ShellLinesSplitsPiecesIntoLines) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"crlf lines", {"one\r\ntwo\r\n"}, {"one", "two"}},
      {"two carriage returns", {"a\r\r\n"}, {"a"}},
      {"line split over two messages", {"hel", "lo\nworld\n"}, {"hello", "world"}},
      {"empty lines kept", {"\n\r\nx\n"}, {"", "", "x"}},
      {"last line without line feed", {"a\nlast"}, {"a", "last"}},
      {"last piece only carriage returns", {"a\n", "\r\r"}, {"a", ""}},
      {"no output", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](PeerConn& p) {
      p.acceptCnxn();
      serveStream(p, c.pieces);
      p.waitForClose();
    });
    auto a = connect(peer);
    ASSERT_TRUE(a) << a.error().message;
    std::vector<std::string> lines;
    auto r = (*a)->ShellLines("run", 2s, [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(lines, c.want);
    expectIdle(**a);
    (*a)->Close();
  }
}

// The idle limit of ShellLines bounds silence, not the run; the Shell limit bounds the run.
TEST(Streams, TimeLimits) {
  auto ticker = [](PeerConn& p) {
    p.acceptCnxn();
    RawMsg m;
    p.readUntil(kOPEN, m);
    std::uint32_t local = m.arg0;
    p.send(kOKAY, 9, local);
    for (int i = 0; i < 20; ++i) {  // 2 s of output, a line each 100 ms
      p.send(kWRTE, 9, local, "tick\n");
      if (!p.readUntil(kOKAY, m)) return;
      std::this_thread::sleep_for(100ms);
    }
    p.waitForClose();  // then silence
  };
  {
    SCOPED_TRACE("ShellLines idle");
    ScriptedPeer peer(ticker);
    auto a = connect(peer);
    ASSERT_TRUE(a);
    int lines = 0;
    auto start = Clock::now();
    auto r = (*a)->ShellLines("t", 300ms, [&](std::string_view) { ++lines; });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with("i/o timeout")) << r.error().message;
    EXPECT_EQ(lines, 20);
    EXPECT_GE(Clock::now() - start, 2000ms);
    expectIdle(**a);
    (*a)->Close();
  }
  {
    SCOPED_TRACE("Shell whole run");
    ScriptedPeer peer(ticker);
    auto a = connect(peer, Timings{.shell = 350ms});
    ASSERT_TRUE(a);
    auto start = Clock::now();
    auto r = (*a)->Shell("t");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with("i/o timeout")) << r.error().message;
    // Well before the output ends: the limit is not renewed by output.
    EXPECT_LT(Clock::now() - start, 1500ms);
    expectIdle(**a);
    (*a)->Close();
  }
}

TEST(Streams, HostileAmountsOfOutputAreBounded) {
  std::string mib(1 << 20, 'x');
  struct Case {
    std::string name;
    bool lines;
    std::vector<std::string> pieces;
    std::string want;  // error message; empty for success
  };
  std::vector<std::string> seventeen(17, mib);
  std::vector<std::string> sixteen(16, mib);
  std::string block;
  while (block.size() < (1u << 20)) block += std::string(63, 'l') + "\n";
  std::vector<std::string> manyLines(20, block);
  const Case cases[] = {
      {"Shell over 16 MiB", false, seventeen, "speaker output too large"},
      {"Shell of 16 MiB", false, sixteen, ""},
      {"ShellLines line over 1 MiB", true, {mib, "y"}, "speaker output line too long"},
      {"ShellLines line of 1 MiB", true, {mib, "\n"}, ""},
      {"ShellLines of 20 MiB in short lines", true, manyLines, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](PeerConn& p) {
      p.acceptCnxn();
      serveStream(p, c.pieces);
      p.waitForClose();
    });
    auto a = connect(peer);
    ASSERT_TRUE(a) << a.error().message;
    Status r;
    if (c.lines) {
      r = (*a)->ShellLines("x", 5s, [](std::string_view) {});
    } else if (auto out = (*a)->Shell("x"); out) {
      EXPECT_EQ(out->size(), 16u << 20);
    } else {
      r = std::unexpected(out.error());
    }
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
    }
    expectIdle(**a);
    (*a)->Close();
  }
}

// ShellPrefix keeps what Shell would return, cut, and reads no further: the host closes the
// stream as soon as it has more than it keeps (after acknowledging the piece that brought it, so
// one more may be on its way), and the connection then serves the next command whatever the
// speaker still sends on the closed stream.
TEST(Streams, ShellPrefixStopsReadingOnceItHasWhatItKeeps) {
  const std::string piece(4096, 'p');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // empty: 4 KiB pieces without end
    size_t keep;
    std::string want;
  };
  const Case cases[] = {
      {"shorter than kept", {"ab\r\n", "cd"}, 10, "ab\ncd"},
      {"exactly what is kept", {"ab\r\ncd"}, 5, "ab\ncd"},
      {"cut inside a piece", {"abcdef", "gh", "ij", "kl"}, 4, "abcd"},
      {"a CR at the cut folds with the LF after it", {"abc\r", "\nxyz"}, 4, "abc\n"},
      {"a CR just past the cut", {"abc\r", "\nxyz"}, 3, "abc"},
      {"endless", {}, 4004, std::string(4004, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sent = 0;
    bool hostClosed = false;
    ScriptedPeer peer([&](PeerConn& p) {
      p.acceptCnxn();
      RawMsg m;
      if (!p.readUntil(kOPEN, m)) return;
      const std::uint32_t local = m.arg0;
      p.send(kOKAY, 40, local);
      for (size_t i = 0;; ++i) {
        if (!c.pieces.empty() && i == c.pieces.size()) {
          p.send(kCLSE, 40, local);
          p.readUntil(kCLSE, m);
          break;
        }
        p.send(kWRTE, 40, local, c.pieces.empty() ? piece : c.pieces[i]);
        ++sent;
        if (!p.readMsg(m)) return;
        if (m.cmd == kCLSE) {
          hostClosed = true;
          p.send(kWRTE, 40, local, "late");  // crossed the host's close
          p.send(kCLSE, 40, local);
          break;
        }
      }
      serveStream(p, {"B"}, 41);
      p.waitForClose();
    });
    auto a = connect(peer);
    ASSERT_TRUE(a) << a.error().message;
    auto out = (*a)->ShellPrefix("x", c.keep);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, c.want);
    expectIdle(**a);
    auto next = (*a)->Shell("b");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(*next, "B");
    (*a)->Close();
    peer.join();
    if (c.pieces.empty()) {
      EXPECT_TRUE(hostClosed);
      EXPECT_LE(sent, 2) << "the host went on reading";
    }
    if (c.name == "cut inside a piece") {
      EXPECT_TRUE(hostClosed);
    }
  }
}

TEST(Streams, CloseFromAnotherTaskEndsABlockedShell) {
  ScriptedPeer peer([](PeerConn& p) {
    p.acceptCnxn();
    RawMsg m;
    p.readUntil(kOPEN, m);
    p.send(kOKAY, 3, m.arg0);
    p.waitForClose();  // the command never ends
  });
  auto a = connect(peer);
  ASSERT_TRUE(a);
  std::shared_ptr<Adb> conn = *a;
  auto shell = std::async(std::launch::async, [conn] { return conn->Shell("sleep 1000"); });
  ASSERT_EQ(shell.wait_for(200ms), std::future_status::timeout);
  auto start = Clock::now();
  conn->Close();
  ASSERT_EQ(shell.wait_for(1s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 1s);
  auto r = shell.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.ends_with("use of closed connection")) << r.error().message;
  expectIdle(*conn);
}

// What the speaker saw of one push: every WRTE payload on the sync stream, in order.
struct SyncCapture {
  std::string service;
  std::vector<std::string> writes;
  std::string stream() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
};

// Serves one "sync:" stream: acknowledges every WRTE; once the DONE frame has come, sends
// `answer` (possibly in several WRTEs) and, when `closeAfterAnswer`, CLSE.
void serveSync(PeerConn& p, SyncCapture& cap, const std::vector<std::string>& answer,
               bool closeAfterAnswer) {
  RawMsg m;
  if (!p.readUntil(kOPEN, m)) return;
  cap.service = m.data;
  std::uint32_t local = m.arg0;
  p.send(kOKAY, 40, local);
  bool answered = false;
  while (p.readMsg(m)) {
    if (m.cmd == kCLSE) {
      p.send(kCLSE, 40, local);
      return;
    }
    if (m.cmd != kWRTE) continue;
    cap.writes.push_back(m.data);
    p.send(kOKAY, 40, local);
    std::string all = cap.stream();
    if (answered || all.size() < 8 || all.compare(all.size() - 8, 4, "DONE") != 0) continue;
    answered = true;
    for (const auto& piece : answer) {
      p.send(kWRTE, 40, local, piece);
      RawMsg ack;
      if (!p.readUntil(kOKAY, ack)) return;
    }
    if (closeAfterAnswer) p.send(kCLSE, 40, local);
  }
}

TEST(Push, FramesAndProgress) {
  struct Case {
    std::size_t size;
    std::uint32_t maxData;
    std::vector<std::size_t> frames;
  };
  const Case cases[] = {
      {0, 4096, {}},
      {65536, 4096, {65536}},
      {65537, 4096, {65536, 1}},
      {65537, 262144, {65536, 1}},
      {200000, 262144, {65536, 65536, 65536, 3392}},
      {300000, 4096, {65536, 65536, 65536, 65536, 37856}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, limit {}", c.size, c.maxData));
    SyncCapture cap;
    ScriptedPeer peer([&](PeerConn& p) {
      p.acceptCnxn(c.maxData);
      serveSync(p, cap, {std::string("OKAY\0\0\0\0", 8)}, false);
      p.waitForClose();
    });
    auto a = connect(peer);
    ASSERT_TRUE(a) << a.error().message;
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    std::istringstream src(data);
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    auto before = static_cast<std::uint32_t>(std::time(nullptr));
    auto r =
        (*a)->Push(src, 123456, "/data/local/tmp/t/app.apk", 420,
                   [&](std::int64_t sent, std::int64_t total) { calls.emplace_back(sent, total); });
    auto after = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_TRUE(r) << r.error().message;
    expectIdle(**a);
    (*a)->Close();
    peer.join();

    EXPECT_EQ(cap.service, std::string("sync:\0", 6));
    for (const auto& w : cap.writes) EXPECT_LE(w.size(), c.maxData);
    // The SEND request, the data frames, DONE, QUIT.
    std::string want = "SEND" + le32s(29) + "/data/local/tmp/t/app.apk,420";
    std::vector<std::pair<std::int64_t, std::int64_t>> wantCalls;
    std::size_t off = 0;
    for (std::size_t n : c.frames) {
      want += "DATA" + le32s(n) + data.substr(off, n);
      off += n;
      wantCalls.emplace_back(off, 123456);
    }
    std::string all = cap.stream();
    ASSERT_EQ(all.size(), want.size() + 16);
    EXPECT_TRUE(all.starts_with(want));
    EXPECT_EQ(all.substr(want.size(), 4), "DONE");
    auto mtime = testing::le32(&all[want.size() + 4]);
    EXPECT_GE(mtime, before);
    EXPECT_LE(mtime, after);
    EXPECT_EQ(all.substr(want.size() + 8), "QUIT" + le32s(0));
    EXPECT_EQ(calls, wantCalls);
    // Frames are packed back to back: every message before the last data-carrying one is full,
    // and QUIT goes alone.
    ASSERT_GE(cap.writes.size(), 2u);
    for (std::size_t i = 0; i + 2 < cap.writes.size(); ++i) {
      EXPECT_EQ(cap.writes[i].size(), c.maxData) << i;
    }
    EXPECT_EQ(cap.writes.back().size(), 8u);
  }
}

TEST(Push, SpeakerAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> answer;
    bool closeAfter;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"okay in two messages", {"OK", std::string("AY\0\0\0\0", 6)}, false, ""},
      {"failure frame",
       {"FAIL" + le32s(25) + "couldn't create file: EROFS"},
       false,
       "push failed: couldn't create file: EROFS"},
      {"short answer then close", {"NOPE"}, true, "push failed: NOPE"},
      {"close without answer", {}, true, "push failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncCapture cap;
    ScriptedPeer peer([&](PeerConn& p) {
      p.acceptCnxn();
      serveSync(p, cap, c.answer, c.closeAfter);
      p.waitForClose();
    });
    auto a = connect(peer);
    ASSERT_TRUE(a);
    std::istringstream src("payload");
    auto r = (*a)->Push(src, 7, "/x", 493, nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
    }
    expectIdle(**a);
    (*a)->Close();
    peer.join();
    EXPECT_TRUE(cap.stream().starts_with("SEND" + le32s(6) + "/x,493")) << cap.stream();
  }
}

TEST(Push, SpeakerClosesDuringData) {
  ScriptedPeer peer([](PeerConn& p) {
    p.acceptCnxn();
    RawMsg m;
    p.readUntil(kOPEN, m);
    std::uint32_t local = m.arg0;
    p.send(kOKAY, 40, local);
    p.readUntil(kWRTE, m);  // the SEND request
    p.send(kCLSE, 40, local);
    p.waitForClose();
  });
  auto a = connect(peer);
  ASSERT_TRUE(a);
  std::istringstream src(std::string(1000, 'a'));
  auto r = (*a)->Push(src, 1000, "/x", 420, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "speaker closed the stream");
  expectIdle(**a);
  (*a)->Close();
}

}  // namespace
}  // namespace tolvex::adb
