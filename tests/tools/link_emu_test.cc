// The link emulator between real sockets on loopback: a test server stands for the target, test
// sockets for the side that connects, and every check is on what they see. Timings are bounded
// from the side the emulated link guarantees (nothing arrives sooner than its delay, nothing
// faster than its rate); where a check must bound the other side the margin is wide.
#include "link-emu/link_emu.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace tolvex::link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kIoTimeout = 30s;  // a broken relay fails a test instead of hanging it

// ---- Sockets ----

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void setTimeouts(int fd) {
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kIoTimeout).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void setBuffers(int fd, int bytes) {
  if (bytes <= 0) return;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

uint16_t portOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A listening socket on 127.0.0.1 standing for the target. Accepted sockets inherit
// `socketBuffer` (0: the system's).
class Server {
 public:
  explicit Server(int socketBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    setBuffers(fd_.get(), socketBuffer);
    sockaddr_in sa = loopback(0);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_.get(), 64);
  }
  uint16_t port() const { return portOf(fd_.get()); }

  // The next connection, or an empty Fd when none comes within `limit`.
  Fd accept(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
    Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c.ok()) setTimeouts(c.get());
    return c;
  }

 private:
  Fd fd_;
};

Fd connectTo(uint16_t port, int socketBuffer = 0) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setBuffers(fd.get(), socketBuffer);
  setTimeouts(fd.get());
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  return fd;
}

// Writes all of `data`, in pieces of random sizes up to `maxPiece` when a seed is given.
bool sendAll(int fd, std::string_view data, uint32_t seed = 0, size_t maxPiece = 65536) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> piece(1, maxPiece);
  while (!data.empty()) {
    size_t n = seed == 0 ? data.size() : std::min(data.size(), piece(rng));
    ssize_t put = ::send(fd, data.data(), n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// Reads exactly `n` bytes; fewer when the stream ends or fails first.
std::string readExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

struct Ending {
  std::string data;
  int error = 0;  // 0: the stream ended (EOF); else the errno of the failed read
};

// Reads until the stream ends or a read fails.
Ending readToEnd(int fd) {
  Ending e;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      e.error = errno;
      return e;
    }
    if (r == 0) return e;
    e.data.append(buf, static_cast<size_t>(r));
  }
}

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double seconds(std::chrono::microseconds d) { return std::chrono::duration<double>(d).count(); }

// A connection through the emulator: `near` is the side that connected, `far` the target's end.
struct Pair {
  Fd near;
  Fd far;
};

Pair connectThrough(LinkEmu& emu, Server& server, int socketBuffer = 0) {
  Pair p;
  auto port = emu.addRoute(server.port());
  if (!port) {
    ADD_FAILURE() << port.error().message;
    return p;
  }
  p.near = connectTo(*port, socketBuffer);
  p.far = server.accept();
  EXPECT_TRUE(p.near.ok() && p.far.ok());
  return p;
}

// ---- Content and order ----

TEST(LinkEmu, BytesArriveIntactAndInOrderBothWaysAtOnce) {
  struct Case {
    const char* name;
    LinkOptions link;
    size_t forward;
    size_t back;
  };
  const Case kCases[] = {
      {"no delay, no rate limit", {}, 8 << 20, 8 << 20},
      {"2 ms, 40 MB/s", {.delay = 2ms, .rate = 40'000'000}, 8 << 20, 4 << 20},
      {"a buffer smaller than one read, not a power of two",
       {.delay = 1ms, .bufferBytes = 3001},
       2 << 20,
       2 << 20},
      {"per connection, each direction its own",
       {.delay = 1ms,
        .rate = 30'000'000,
        .back = Direction{3ms, 10'000'000},
        .sharing = Sharing::perConnection},
       4 << 20,
       2 << 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LinkEmu emu(c.link);
    Server server;
    Pair p = connectThrough(emu, server);
    ASSERT_TRUE(p.near.ok() && p.far.ok());
    std::string up = randomBytes(c.forward, 1), down = randomBytes(c.back, 2);
    Ending atFar, atNear;
    bool sentUp = false, sentDown = false;
    std::thread upSender([&] {
      sentUp = sendAll(p.near.get(), up, 11);
      ::shutdown(p.near.get(), SHUT_WR);
    });
    std::thread downSender([&] {
      sentDown = sendAll(p.far.get(), down, 12);
      ::shutdown(p.far.get(), SHUT_WR);
    });
    std::thread farReader([&] { atFar = readToEnd(p.far.get()); });
    atNear = readToEnd(p.near.get());
    farReader.join();
    upSender.join();
    downSender.join();
    EXPECT_TRUE(sentUp && sentDown);
    EXPECT_EQ(atFar.error, 0);
    EXPECT_EQ(atNear.error, 0);
    ASSERT_EQ(atFar.data.size(), up.size());
    ASSERT_EQ(atNear.data.size(), down.size());
    EXPECT_TRUE(atFar.data == up) << "forward bytes differ";
    EXPECT_TRUE(atNear.data == down) << "back bytes differ";
    // Both ends closed: the relay lets the connection go and holds nothing.
    EXPECT_TRUE(emu.waitFor([](const LinkStats& s) { return s.open == 0; }, 10s));
    LinkStats s = emu.stats();
    EXPECT_EQ(s.forwardBytes, static_cast<int64_t>(c.forward));
    EXPECT_EQ(s.backBytes, static_cast<int64_t>(c.back));
    EXPECT_EQ(s.buffered, 0);
    EXPECT_EQ(s.resets, 0);
    EXPECT_LE(s.peakFlowBuffered, emu.options().bufferBytes);
  }
}

// ---- Delay and rate ----

TEST(LinkEmu, NothingArrivesSoonerThanTheDelay) {
  struct Case {
    const char* name;
    LinkOptions link;
    std::chrono::microseconds forward;
    std::chrono::microseconds back;
  };
  const Case kCases[] = {
      {"10 ms each way", {.delay = 10ms}, 10ms, 10ms},
      {"5 ms forward, 25 ms back", {.delay = 5ms, .back = Direction{25ms, 0}}, 5ms, 25ms},
      {"7 ms at 100 kB/s", {.delay = 7ms, .rate = 100'000}, 7ms, 7ms},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LinkEmu emu(c.link);
    Server server;
    Pair p = connectThrough(emu, server);
    ASSERT_TRUE(p.near.ok() && p.far.ok());
    // Each exchange starts on an idle link.
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      auto sent = Clock::now();
      ASSERT_TRUE(sendAll(p.near.get(), "x"));
      ASSERT_EQ(readExactly(p.far.get(), 1), "x");
      EXPECT_GE(Clock::now() - sent, c.forward);
      sent = Clock::now();
      ASSERT_TRUE(sendAll(p.far.get(), "y"));
      ASSERT_EQ(readExactly(p.near.get(), 1), "y");
      EXPECT_GE(Clock::now() - sent, c.back);
    }
  }
}

TEST(LinkEmu, ATransferIsNoFasterThanTheRate) {
  struct Case {
    const char* name;
    LinkOptions link;
    bool back;  // the transfer goes from the target to the side that connected
    size_t bytes;
    int64_t rate;
    std::chrono::microseconds delay;
  };
  const Case kCases[] = {
      {"1 MB/s forward", {.rate = 1'000'000}, false, 600'000, 1'000'000, 0us},
      {"4 MB/s forward, 5 ms", {.delay = 5ms, .rate = 4'000'000}, false, 3'000'000, 4'000'000, 5ms},
      {"2 MB/s back, forward unlimited",
       {.back = Direction{3ms, 2'000'000}},
       true,
       1'000'000,
       2'000'000,
       3ms},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LinkEmu emu(c.link);
    Server server;
    Pair p = connectThrough(emu, server);
    ASSERT_TRUE(p.near.ok() && p.far.ok());
    int from = c.back ? p.far.get() : p.near.get();
    int to = c.back ? p.near.get() : p.far.get();
    std::string data = randomBytes(c.bytes, 3);
    auto start = Clock::now();
    std::thread sender([&] { EXPECT_TRUE(sendAll(from, data, 5)); });
    std::string got = readExactly(to, c.bytes);
    double took = secondsOf(Clock::now() - start);
    sender.join();
    EXPECT_TRUE(got == data);
    double floor = static_cast<double>(c.bytes) / static_cast<double>(c.rate) + seconds(c.delay);
    EXPECT_GE(took, floor);
    // The link is no slower than set either, give or take a loaded machine.
    EXPECT_LT(took, 3 * floor + 2);
  }
}

TEST(LinkEmu, MessagesSentBackToBackArriveInAboutOneDelay) {
  struct Case {
    const char* name;
    LinkOptions link;
    int messages;
    size_t size;
  };
  const Case kCases[] = {
      {"200 messages of 200 bytes, 30 ms, no rate limit", {.delay = 30ms}, 200, 200},
      {"100 messages of 4120 bytes, 40 ms, 10 MB/s",
       {.delay = 40ms, .rate = 10'000'000},
       100,
       4120},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LinkEmu emu(c.link);
    Server server;
    Pair p = connectThrough(emu, server);
    ASSERT_TRUE(p.near.ok() && p.far.ok());
    std::string message = randomBytes(c.size, 4);
    auto start = Clock::now();
    for (int i = 0; i < c.messages; ++i) ASSERT_TRUE(sendAll(p.near.get(), message));
    size_t total = static_cast<size_t>(c.messages) * c.size;
    std::string got = readExactly(p.far.get(), total);
    double took = secondsOf(Clock::now() - start);
    ASSERT_EQ(got.size(), total);
    double delay = seconds(c.link.delay);
    double sending = c.link.rate > 0 ? static_cast<double>(total) / c.link.rate : 0;
    EXPECT_GE(took, delay + sending);
    // One message per delay would take messages x delay; pipelined they all arrive within a
    // fraction of that.
    EXPECT_LT(took, c.messages * delay / 3);
  }
}

TEST(LinkEmu, EachRoundTripTakesBothDelays) {
  struct Case {
    const char* name;
    LinkOptions link;
    int trips;
    size_t size;
  };
  const Case kCases[] = {
      {"20 round trips, 5 ms each way", {.delay = 5ms}, 20, 1},
      {"10 round trips, 2 ms forward, 12 ms back, 1 MB/s",
       {.delay = 2ms, .rate = 1'000'000, .back = Direction{12ms, 1'000'000}},
       10,
       1000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LinkEmu emu(c.link);
    Server server;
    Pair p = connectThrough(emu, server);
    ASSERT_TRUE(p.near.ok() && p.far.ok());
    std::thread echo([&] {
      for (int i = 0; i < c.trips; ++i) {
        std::string m = readExactly(p.far.get(), c.size);
        if (m.size() != c.size || !sendAll(p.far.get(), m)) return;
      }
    });
    std::string message = randomBytes(c.size, 6);
    auto start = Clock::now();
    for (int i = 0; i < c.trips; ++i) {
      ASSERT_TRUE(sendAll(p.near.get(), message));
      ASSERT_EQ(readExactly(p.near.get(), c.size), message);
    }
    double took = secondsOf(Clock::now() - start);
    echo.join();
    const LinkOptions& o = emu.options();
    double trip = seconds(o.delay) + seconds(o.back->delay);
    if (o.rate > 0) trip += static_cast<double>(c.size) / o.rate;
    if (o.back->rate > 0) trip += static_cast<double>(c.size) / o.back->rate;
    EXPECT_GE(took, c.trips * trip);
  }
}

// ---- A shared link ----

struct ParallelRun {
  double seconds = 0;
  int64_t overRate = 0;  // reads that saw more bytes than the rate allows by then
  bool intact = true;
  double leastShare = 0;  // the smallest part of its bytes a connection had when the first ended
};

// `conns` connections over `emu`, half of them through each of two routes, each sending `each`
// bytes forward at once. After every read the receiver checks the bytes received so far against
// what the rate allows since the start: all connections together when `shared`, each on its own
// otherwise.
ParallelRun sendInParallel(LinkEmu& emu, int conns, size_t each, bool shared) {
  Server a, b;
  std::vector<Pair> pairs;
  auto portA = emu.addRoute(a.port()), portB = emu.addRoute(b.port());
  if (!portA || !portB) return {.intact = false};
  for (int i = 0; i < conns; ++i) {
    Pair p;
    p.near = connectTo(i % 2 == 0 ? *portA : *portB);
    p.far = (i % 2 == 0 ? a : b).accept();
    if (!p.near.ok() || !p.far.ok()) return {.intact = false};
    pairs.push_back(std::move(p));
  }
  const LinkOptions& o = emu.options();
  const double rate = static_cast<double>(o.rate);
  const double delay = seconds(o.delay);
  std::string data = randomBytes(each, 7);
  std::atomic<int64_t> total{0}, overRate{0};
  std::atomic<bool> intact{true};
  std::vector<std::atomic<int64_t>> received(static_cast<size_t>(conns));
  std::atomic<bool> oneEnded{false};
  std::atomic<double> leastShare{1.0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < pairs.size(); ++i) {
    threads.emplace_back([&, fd = pairs[i].near.get()] { sendAll(fd, data, 8); });
    threads.emplace_back([&, i, fd = pairs[i].far.get()] {
      std::string got;
      char buf[65536];
      while (got.size() < each) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
        received[i] += r;
        int64_t sum = total.fetch_add(r) + r;
        double allowed = rate * (secondsOf(Clock::now() - start) - delay) + 1;
        double seen = static_cast<double>(shared ? sum : static_cast<int64_t>(got.size()));
        if (seen > allowed) overRate++;
      }
      if (got != data) intact = false;
      if (oneEnded.exchange(true)) return;
      int64_t least = received[0];
      for (auto& n : received) least = std::min<int64_t>(least, n);
      leastShare = static_cast<double>(least) / static_cast<double>(each);
    });
  }
  for (auto& t : threads) t.join();
  return {secondsOf(Clock::now() - start), overRate.load(), intact.load(), leastShare.load()};
}

TEST(LinkEmu, ASharedLinkNeverCarriesMoreThanItsRate) {
  constexpr int kConns = 4;
  constexpr size_t kEach = 2'000'000;
  constexpr int64_t kRate = 4'000'000;
  struct Case {
    const char* name;
    Sharing sharing;
    double floor;  // seconds the transfers take at least
  };
  const Case kCases[] = {
      {"shared: the four together at 4 MB/s", Sharing::shared,
       kConns * static_cast<double>(kEach) / kRate},
      {"per connection: each at 4 MB/s", Sharing::perConnection,
       static_cast<double>(kEach) / kRate},
  };
  double sharedFloor = kCases[0].floor;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LinkEmu emu({.delay = 2ms, .rate = kRate, .sharing = c.sharing});
    ParallelRun run = sendInParallel(emu, kConns, kEach, c.sharing == Sharing::shared);
    EXPECT_TRUE(run.intact);
    EXPECT_EQ(run.overRate, 0);
    EXPECT_GE(run.seconds, c.floor + 0.002);
    // The connections take turns: when the first has all its bytes, none is far behind.
    EXPECT_GT(run.leastShare, 0.5);
    if (c.sharing == Sharing::perConnection) {
      // Four links of their own carry the four transfers in the time of one, well under what one
      // shared link needs.
      EXPECT_LT(run.seconds, sharedFloor);
    }
  }
}

// ---- Ends of streams ----

TEST(LinkEmu, HalfClosesAndResetsPassThroughAfterTheDelay) {
  enum class Act { halfClose, reset };
  struct Case {
    const char* name;
    bool byTarget;  // the target acts, else the side that connected
    Act act;
  };
  const Case kCases[] = {
      {"the side that connected half-closes", false, Act::halfClose},
      {"the target half-closes", true, Act::halfClose},
      {"the side that connected resets", false, Act::reset},
      {"the target resets", true, Act::reset},
  };
  const auto kDelay = 15ms;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LinkEmu emu({.delay = kDelay});
    Server server;
    Pair p = connectThrough(emu, server);
    ASSERT_TRUE(p.near.ok() && p.far.ok());
    Fd& actor = c.byTarget ? p.far : p.near;
    Fd& other = c.byTarget ? p.near : p.far;
    ASSERT_TRUE(sendAll(actor.get(), "last words"));
    auto acted = Clock::now();
    if (c.act == Act::halfClose) {
      ::shutdown(actor.get(), SHUT_WR);
    } else {
      linger lg{1, 0};
      ::setsockopt(actor.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      actor.reset();
    }
    Ending e = readToEnd(other.get());
    EXPECT_GE(Clock::now() - acted, kDelay);
    if (c.act == Act::halfClose) {
      EXPECT_EQ(e.error, 0);
      EXPECT_EQ(e.data, "last words");
      // The other way is still open: an answer gets through, then the other end closes too.
      ASSERT_TRUE(sendAll(other.get(), "answer"));
      ::shutdown(other.get(), SHUT_WR);
      Ending back = readToEnd(actor.get());
      EXPECT_EQ(back.error, 0);
      EXPECT_EQ(back.data, "answer");
    } else {
      EXPECT_EQ(e.error, ECONNRESET);
      EXPECT_EQ(e.data, "last words");  // what was sent before the reset comes first
    }
    EXPECT_TRUE(emu.waitFor([](const LinkStats& s) { return s.open == 0; }, 10s));
    EXPECT_EQ(emu.stats().resets, c.act == Act::reset ? 1 : 0);
  }
}

TEST(LinkEmu, ATargetThatCannotBeReachedResetsTheConnection) {
  // A bound socket that does not listen: connecting to its port is refused.
  Fd closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = loopback(0);
  ASSERT_EQ(::bind(closed.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  LinkEmu emu({.delay = 2ms, .back = Direction{20ms, 0}});
  auto port = emu.addRoute(portOf(closed.get()));
  ASSERT_TRUE(port.has_value());
  auto start = Clock::now();
  Fd near = connectTo(*port);
  ASSERT_TRUE(near.ok());
  sendAll(near.get(), "hello?");
  Ending e = readToEnd(near.get());
  EXPECT_EQ(e.error, ECONNRESET);
  EXPECT_TRUE(e.data.empty());
  // The refusal travels back over the link.
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_TRUE(emu.waitFor([](const LinkStats& s) { return s.open == 0 && s.resets == 1; }, 10s));
}

// ---- Back-pressure ----

TEST(LinkEmu, AReceiverThatDoesNotReadStopsTheSenderWithinTheBuffer) {
  struct Case {
    const char* name;
    bool back;  // the target sends and the side that connected does not read
  };
  const Case kCases[] = {
      {"the target does not read", false},
      {"the side that connected does not read", true},
  };
  constexpr int64_t kBuffer = 64 * 1024;
  constexpr int kSockets = 16 * 1024;
  constexpr size_t kBytes = 16 << 20;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LinkEmu emu({.delay = 1ms, .bufferBytes = kBuffer, .socketBuffer = kSockets});
    Server server(kSockets);
    Pair p = connectThrough(emu, server, kSockets);
    ASSERT_TRUE(p.near.ok() && p.far.ok());
    int from = c.back ? p.far.get() : p.near.get();
    int to = c.back ? p.near.get() : p.far.get();
    std::string data = randomBytes(kBytes, 9);
    std::atomic<size_t> written{0};
    std::thread sender([&] {
      for (size_t at = 0; at < data.size(); at += 16384) {
        if (!sendAll(from, std::string_view(data).substr(at, 16384))) return;
        written = at + 16384;
      }
    });
    // The relay fills its buffer for that direction and stops reading the sender.
    ASSERT_TRUE(emu.waitFor(
        [](const LinkStats& s) { return s.readPauses > 0 && s.peakFlowBuffered == kBuffer; }, 10s));
    // Whatever the sender wrote sits in socket buffers and the relay's bounded one: far short of
    // the whole, since nothing has been read.
    EXPECT_LT(written.load(), size_t{4} << 20);
    std::string got = readExactly(to, kBytes);
    sender.join();
    EXPECT_TRUE(got == data);
    // Through the whole transfer the relay never held more than its buffer.
    LinkStats s = emu.stats();
    EXPECT_EQ(s.peakFlowBuffered, kBuffer);
    EXPECT_LE(s.peakBuffered, kBuffer);
  }
}

// ---- The library's errors ----

TEST(LinkEmu, RoutesNeedIPv4AddressesAndARunningEmulator) {
  LinkEmu emu({});
  struct Case {
    const char* name;
    Route route;
    std::string error;
  };
  const Case kCases[] = {
      {"target not IPv4",
       {.targetPort = 1, .targetHost = "speaker.local"},
       "not an IPv4 address: speaker.local"},
      {"listen address not IPv4",
       {.targetPort = 1, .listenHost = "::1"},
       "not an IPv4 address: ::1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = emu.addRoute(c.route);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  emu.stop();
  auto after = emu.addRoute(1);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "link emulator: stopped");
}

// ---- The program ----

TEST(LinkEmuProgram, RelaysOverTheLinkItIsGivenUntilTerminated) {
  struct Case {
    std::vector<std::string> args;
    int64_t rate;                     // bytes per second the arguments mean
    std::chrono::microseconds delay;  // forward
    std::chrono::microseconds back;
  };
  const Case kCases[] = {
      {{"--delay", "10ms", "--rate", "8Mbit"}, 1'000'000, 10ms, 10ms},
      {{"--delay", "0.01s", "--rate", "1M", "--back-delay", "20000us"}, 1'000'000, 10ms, 20ms},
      {{"--delay", "5", "--rate", "1000k", "--per-connection"}, 1'000'000, 5ms, 5ms},
  };
  constexpr size_t kBytes = 300'000;
  for (const auto& c : kCases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Server server;
    std::string target = "127.0.0.1:" + std::to_string(server.port());
    std::vector<std::string> argv = {testing::buildDir() + "/link-emu", "--route",
                                     "127.0.0.1:0=" + target};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::Child emu(argv);
    std::smatch match;
    std::string out;
    std::regex line("link-emu listening on 127\\.0\\.0\\.1:(\\d+) for " + target + "\n");
    ASSERT_TRUE(testing::waitFor(
        [&] {
          out = emu.out();
          return std::regex_search(out, match, line);
        },
        10s))
        << emu.err();
    Fd near = connectTo(static_cast<uint16_t>(std::stoi(match[1])));
    Fd far = server.accept();
    ASSERT_TRUE(near.ok() && far.ok());
    auto start = Clock::now();
    ASSERT_TRUE(sendAll(near.get(), "?"));
    ASSERT_EQ(readExactly(far.get(), 1), "?");
    ASSERT_TRUE(sendAll(far.get(), "!"));
    ASSERT_EQ(readExactly(near.get(), 1), "!");
    EXPECT_GE(Clock::now() - start, c.delay + c.back);
    std::string data = randomBytes(kBytes, 10);
    start = Clock::now();
    std::thread sender([&] { EXPECT_TRUE(sendAll(near.get(), data)); });
    EXPECT_TRUE(readExactly(far.get(), kBytes) == data);
    sender.join();
    EXPECT_GE(secondsOf(Clock::now() - start),
              static_cast<double>(kBytes) / c.rate + seconds(c.delay));
    emu.kill(SIGTERM);
    EXPECT_EQ(emu.wait(10s), 0);
    EXPECT_NE(emu.out().find("link-emu: 1 connection(s), 0 open, 300001 bytes forward, 1 bytes "
                             "back, 0 reset(s)"),
              std::string::npos)
        << emu.out();
  }
}

TEST(LinkEmuProgram, RejectsBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const Case kCases[] = {
      {{"--route", "127.0.0.1:0=127.0.0.1:9", "--rate", "fast"}, 2, "bad option --rate"},
      {{"--route", "127.0.0.1:0=127.0.0.1:9", "--delay", "-3ms"}, 2, "bad option --delay"},
      {{"--route", "127.0.0.1:0"}, 2, "bad option --route"},
      {{"--route", "127.0.0.1:0=127.0.0.1:0"}, 2, "bad option --route"},
      {{"--delay", "3ms"}, 2, "--route is required"},
      {{"--route", "nowhere:0=127.0.0.1:9"}, 1, "not an IPv4 address: nowhere"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> argv = {testing::buildDir() + "/link-emu"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::Child emu(argv);
    EXPECT_EQ(emu.wait(10s), c.status);
    EXPECT_NE(emu.err().find(c.error), std::string::npos) << emu.err();
  }
}

}  // namespace
}  // namespace tolvex::link
