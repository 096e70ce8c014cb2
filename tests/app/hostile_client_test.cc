// The local service of a running program (build/tolvex), attacked as a local program or a
// foreign web page would: bodies sent at the guard, requests without end, hundreds of slow or
// silent connections, a burst of connections while the program cannot accept. Under every
// attack the program keeps answering /api/state within kStateLatency, its peak memory stays
// under kPeakMemoryKb, and the attacking connection ends with a definite answer or is closed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "hostile/arena.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::bodyOf;
using tolvex::testing::Child;
using tolvex::testing::procStatus;
using tolvex::testing::RawConn;
using tolvex::testing::statusOf;
using tolvex::testing::waitFor;

// The program's peak resident memory (VmHWM) through every attack of a test. It idles at about
// 15 MiB; any attack that got its bytes kept would pass this by far. A sanitized program keeps
// shadow memory and red zones beside every allocation and holds freed blocks back for a while
// (its quarantine, made smaller by programEnv), so its peak is about twice the plain one plus a
// fixed part; the attacks here send hundreds of megabytes, far above either bound.
#ifdef TOLVEX_SANITIZED
constexpr int64_t kPeakMemoryKb = (2 * 64 + 64) * 1024;
#else
constexpr int64_t kPeakMemoryKb = 64 * 1024;
#endif

// How long a request for the state document may take while an attack goes on: the middle one
// of five, and any one.
constexpr auto kStateLatency = 100ms;
constexpr auto kStateStall = 800ms;
// The program serves this many connections at once; the rest wait or are closed.
constexpr int kMaxConnections = 32;

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tolvex::testing::tempDir("hostile");
    // The release server's address is a dead loopback port: nothing leaves the machine.
    app_ = std::make_unique<Child>(
        std::vector<std::string>{tolvex::testing::buildDir() + "/tolvex", "-nobrowser", "-base",
                                 "http://127.0.0.1:1"},
        tolvex::hostile::programEnv(home_));
    auto portFile = home_ + "/Sorvane-Tolvex/port.txt";
    ASSERT_TRUE(waitFor(
        [&] {
          auto text = tolvex::testing::readFile(portFile).value_or("");
          auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port_);
          return ec == std::errc() && p == text.data() + text.size() && hello();
        },
        10s));
  }

  bool hello() {
    RawConn c(port_);
    if (!c.ok() || !c.send("GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
    auto a = c.answer(1s);
    return a && bodyOf(*a) == "ok 1.1.3";
  }

  // Asks for the state document on a new connection, as the page would after losing its own,
  // five times; fails the test when an answer is missing, when the middle one of the five took
  // kStateLatency or longer, or when any took kStateStall. A busy machine can hold up any one
  // answer for a while; a program held up by the attack delays them all, or stalls one for a
  // second (a connection the backlog had no room for is tried again after one second).
  void expectStateAnswered() {
    std::vector<std::chrono::milliseconds> took;
    for (int i = 0; i < 5; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      RawConn c(port_);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      auto a = c.answer(5s);
      took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - t0));
      ASSERT_TRUE(a);
      EXPECT_EQ(statusOf(*a), 200);
      EXPECT_LT(took.back(), kStateStall);
    }
    std::sort(took.begin(), took.end());
    EXPECT_LT(took[took.size() / 2], kStateLatency)
        << "fastest " << took.front() << ", slowest " << took.back();
  }

  int64_t peakKb() { return procStatus(app_->pid(), "VmHWM").value_or(-1); }
  int64_t threads() { return procStatus(app_->pid(), "Threads").value_or(-1); }

  std::string home_;
  std::unique_ptr<Child> app_;
  int port_ = 0;
};

// Sends `chunk` over and over on `conn`, up to `total` bytes; returns how many got through
// before the program closed the connection.
size_t push(RawConn& conn, std::string_view chunk, size_t total) {
  size_t sent = 0;
  while (sent < total && conn.send(chunk)) sent += chunk.size();
  return sent;
}

// A body is never read before the guard and the size limit have answered, whatever the path;
// a body, request line or header without end is cut off.
TEST_F(HostileClientTest, BodiesAndHeadsWithoutEndAreNotKept) {
  constexpr size_t kFlood = 256u << 20;  // what each attack tries to send
  const std::string kMiB(1 << 20, 'a');
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    std::string name, head;
    int status;  // 0: the program closes without an answer it must give
    std::string body;
    std::string flood;  // sent after the head, as long as the program takes it
  };
  const Case kCases[] = {
      {"foreign POST of a page file",
       "POST /index.html HTTP/1.1\r\n" + host +
           "Origin: http://evil.example\r\nContent-Length: 524288000\r\n\r\n",
       413, "too large\n", kMiB},
      {"foreign POST of an action",
       "POST /api/scan HTTP/1.1\r\n" + host +
           "Origin: http://evil.example\r\nContent-Length: 524288000\r\n\r\n",
       403, "forbidden\n", kMiB},
      {"local POST of the state",
       "POST /api/state HTTP/1.1\r\n" + host + "Content-Length: 524288000\r\n\r\n", 413,
       "too large\n", kMiB},
      {"chunked body without end",
       "POST /api/hello HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 413,
       "too large\n", "100000\r\n" + kMiB + "\r\n"},
      {"request line without end", "GET /", 0, "", kMiB},
      {"headers without end", "GET / HTTP/1.1\r\n" + host, 0, "",
       [] {
         std::string lines;
         while (lines.size() < (1 << 20)) lines += "X-Pad: 0123456789abcdef\r\n";
         return lines;
       }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send(c.head));
    if (c.name.starts_with("foreign") || c.name.starts_with("local")) {
      // Answered from the head alone, before a byte of the body is sent.
      auto a = conn.answer(1s);
      ASSERT_TRUE(a) << "no answer before the body";
      EXPECT_EQ(statusOf(*a), c.status);
      EXPECT_EQ(bodyOf(*a), c.body);
      EXPECT_EQ(tolvex::testing::headerOf(*a, "Connection"), "close");
    }
    size_t sent = push(conn, c.flood, kFlood);
    EXPECT_LT(sent, kFlood) << "the program took the whole flood";
    if (c.name.starts_with("chunked")) {
      auto a = conn.answer(1s);
      ASSERT_TRUE(a);
      EXPECT_EQ(statusOf(*a), c.status);
      EXPECT_EQ(bodyOf(*a), c.body);
    }
    EXPECT_TRUE(conn.closedWithin(5s));
    expectStateAnswered();
  }
  EXPECT_LT(peakKb(), kPeakMemoryKb);
}

// Hundreds of connections that send nothing, or a head that never ends: the program serves a
// bounded number at once, closes the rest, and keeps answering the page.
TEST_F(HostileClientTest, SlowAndSilentConnectionsAreCappedAndClosed) {
  constexpr int kAttackers = 300;
  int64_t idleThreads = threads();
  struct Case {
    const char* name;
    std::string start;
  };
  const Case kCases[] = {
      {"silent", ""},
      {"head without end", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: 1\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawConn>> attackers;
    for (int i = 0; i < kAttackers; ++i) {
      attackers.push_back(std::make_unique<RawConn>(port_));
      ASSERT_TRUE(attackers.back()->ok());
      attackers.back()->send(c.start);
    }
    // Watch the thread count while the program takes in the attack, until it has closed all
    // but the ones it serves.
    int64_t most = 0;
    auto closedCount = [&] {
      most = std::max(most, threads());
      int n = 0;
      for (auto& a : attackers) n += a->closedWithin(0ms) ? 1 : 0;
      return n;
    };
    EXPECT_TRUE(waitFor([&] { return closedCount() >= kAttackers - kMaxConnections; }, 10s));
    EXPECT_LE(most - idleThreads, kMaxConnections + 2);
    expectStateAnswered();
    // The ones still open are closed at the request time limit (4 s).
    auto t0 = std::chrono::steady_clock::now();
    for (auto& a : attackers) EXPECT_TRUE(a->closedWithin(6s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  }
  EXPECT_LT(peakKb(), kPeakMemoryKb);
}

// While the program cannot accept (stopped here), the system completes connections up to the
// listen backlog; all of a burst the page might make are taken and answered once it runs on.
TEST_F(HostileClientTest, BurstOfConnectionsWaitsInTheBacklog) {
  constexpr int kBurst = 120;  // within 128, the smallest backlog the program may ask for
  ASSERT_EQ(::kill(app_->pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{static_cast<pid_t>(app_->pid())};

  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  auto established = [&] {
    int n = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (::poll(&p, 1, 0) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
          err == 0) {
        ++n;
      }
    }
    return n;
  };
  EXPECT_TRUE(waitFor([&] { return established() == kBurst; }, 1s))
      << established() << " of " << kBurst << " connections taken while the program waits";
  const std::string request = "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int fd : fds) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);

  ::kill(app_->pid(), SIGCONT);
  int answered = 0;
  auto end = std::chrono::steady_clock::now() + 10s;
  for (int fd : fds) {
    std::string in;
    while (in.find("ok 1.1.3") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[4096];
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    answered += in.find("ok 1.1.3") != std::string::npos ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(answered, kBurst);
  expectStateAnswered();
}

}  // namespace
}  // namespace tolvex
