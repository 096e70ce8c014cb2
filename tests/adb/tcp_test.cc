#include "platform/tcp.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "adb/peer.h"

namespace tolvex::platform {
namespace {

using namespace std::chrono_literals;
using adb::testing::PeerConn;
using adb::testing::ScriptedPeer;
using Clock = TcpConn::Clock;

TEST(TcpConn, DialFailures) {
  // A port that nothing listens on: bind one, learn its number, close it.
  std::string closedAddress;
  {
    ScriptedPeer peer([](PeerConn&) {});
    closedAddress = peer.address();
    auto c = TcpConn::dial(closedAddress, 1s);  // lets the peer's accept return
    ASSERT_TRUE(c);
  }
  struct Case {
    std::string address;
  };
  const Case cases[] = {{closedAddress},  {"127.0.0.1"},   {"127.0.0.1:99999"},
                        {"localhost:80"}, {"127.0.0.1:x"}, {"::1:80"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = TcpConn::dial(c.address, 1s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("dial " + c.address + ": ")) << r.error().message;
  }
}

// A listener whose accept queue is full drops further connection requests, so the dial waits
// for its time-out.
TEST(TcpConn, DialTimesOut) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::vector<std::unique_ptr<TcpConn>> queued;
  Result<std::unique_ptr<TcpConn>> r;
  Clock::duration took{};
  for (int i = 0; i < 8; ++i) {
    auto start = Clock::now();
    r = TcpConn::dial(address, 300ms);
    took = Clock::now() - start;
    if (!r) break;
    queued.push_back(std::move(*r));
  }
  ::close(lfd);
  ASSERT_FALSE(r) << "the accept queue never filled";
  EXPECT_EQ(r.error().message, "dial " + address + ": i/o timeout");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST(TcpConn, ReadDeadlineAppliesUntilCleared) {
  std::promise<void> done;
  ScriptedPeer peer([&](PeerConn& p) {
    done.get_future().wait();
    p.sendRaw("x");
  });
  auto c = TcpConn::dial(peer.address(), 1s);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->deadline());
  auto start = Clock::now();
  (*c)->setDeadline(start + 200ms);
  ASSERT_TRUE((*c)->deadline());
  std::byte buf[1];
  auto r = (*c)->read(buf);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + peer.address() + ": i/o timeout");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  // A passed deadline fails even an operation that would not wait.
  EXPECT_FALSE((*c)->write(adb::testing::bytes("y")));
  (*c)->clearDeadline();
  EXPECT_FALSE((*c)->deadline());
  done.set_value();
  auto n = (*c)->read(buf);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
}

TEST(TcpConn, PeerEndBeforeFullRead) {
  ScriptedPeer peer([](PeerConn& p) { p.sendRaw("abc"); });
  auto c = TcpConn::dial(peer.address(), 1s);
  ASSERT_TRUE(c);
  std::byte buf[8];
  auto r = (*c)->readFull(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + peer.address() + ": connection closed by peer");
}

// Close from another thread wakes a blocked read and a write blocked on a full send buffer.
TEST(TcpConn, CloseWakesBlockedReadAndWrite) {
  for (bool blockInWrite : {false, true}) {
    SCOPED_TRACE(blockInWrite ? "write" : "read");
    std::promise<void> testDone;
    // The peer reads nothing, so a large write fills both socket buffers and blocks.
    ScriptedPeer peer([f = testDone.get_future().share()](PeerConn&) { f.wait(); });
    struct Release {
      std::promise<void>& p;
      ~Release() { p.set_value(); }
    } release{testDone};
    auto c = TcpConn::dial(peer.address(), 1s);
    ASSERT_TRUE(c);
    TcpConn& conn = **c;
    std::vector<std::byte> big(blockInWrite ? 32 << 20 : 0);
    auto result = std::async(std::launch::async, [&]() -> Status {
      if (!blockInWrite) {
        std::byte buf[16];
        auto r = conn.read(buf);
        if (!r) return std::unexpected(r.error());
        return {};
      }
      return conn.write(big);
    });
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
    auto start = Clock::now();
    conn.close();
    ASSERT_EQ(result.wait_for(1s), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, 1s);
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with(": use of closed connection")) << r.error().message;
    std::byte one[1];
    EXPECT_FALSE(conn.read(one));
    conn.close();  // again: harmless
  }
}

}  // namespace
}  // namespace tolvex::platform
