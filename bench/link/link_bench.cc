// How close the link emulator comes to the link it is set to, and what our ADB pushes look like
// through it (see README.md):
//   1. delay: round trips of one byte over links of 0, 1, 3 and 10 ms each way, against twice the
//      delay (and loopback without the emulator);
//   2. rate: one transfer at 10, 40, 100 and 1000 Mbit/s with 3 ms each way, against the rate;
//   3. shared: twenty connections at once over one 40 Mbit/s link, 3 ms, against the rate;
//   4. ADB: our client's Push to the speaker simulator over 3 ms / 40 Mbit/s, with 1, 2, 4 and 8
//      pushes at once on connections of their own, against the one-stream bound (4096 bytes per
//      round trip) and the link's bandwidth.
// Everything runs on loopback in this process.
//
//   link_bench [--cases 1234] [--pings N] [--seconds S] [--push-mib N]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adb/connection.h"
#include "adb/key.h"
#include "link-emu/link_emu.h"
#include "speaker-sim/sim.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tolvex::link::LinkEmu;
using tolvex::link::LinkOptions;
using tolvex::link::LinkStats;

struct Options {
  std::string cases = "1234";  // which of the four to run
  int pings = 200;
  double seconds = 2;  // length of each rate transfer at its rate
  int pushMiB = 4;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "link_bench: %s\n", why.c_str());
  std::exit(1);
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double msOf(double s) { return s * 1000; }
double seconds(std::chrono::microseconds d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[at];
}

// ---- Sockets ----

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

class Server {
 public:
  Server() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa = loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0)
      die("cannot listen on loopback");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Server() { ::close(fd_); }
  uint16_t port() const { return port_; }
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("cannot connect");
  return fd;
}

void sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) die("send failed");
    p += put;
    n -= static_cast<size_t>(put);
  }
}

void readAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) die("recv failed");
    p += got;
    n -= static_cast<size_t>(got);
  }
}

uint16_t routeTo(LinkEmu& emu, uint16_t port) {
  auto r = emu.addRoute(port);
  if (!r) die(r.error().message);
  return *r;
}

// ---- 1. Delay ----

// Round trips of one byte through `port` to an echo on `server`; seconds each.
std::vector<double> pingPong(Server& server, uint16_t port, int n) {
  int near = connectTo(port);
  int far = server.accept();
  std::thread echo([&] {
    char b;
    for (int i = 0; i < n; ++i) {
      readAll(far, &b, 1);
      sendAll(far, &b, 1);
    }
  });
  std::vector<double> trips;
  char b = 'x';
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    sendAll(near, &b, 1);
    readAll(near, &b, 1);
    trips.push_back(secondsOf(Clock::now() - t));
  }
  echo.join();
  ::close(near);
  ::close(far);
  return trips;
}

void delays(const Options& o) {
  std::printf("1. delay: %d round trips of 1 byte each\n", o.pings);
  {
    Server server;
    auto t = pingPong(server, server.port(), o.pings);
    std::printf("   loopback, no emulator: median %.3f ms, p99 %.3f ms\n", msOf(percentile(t, 0.5)),
                msOf(percentile(t, 0.99)));
  }
  for (auto d : {0us, 1000us, 3000us, 10000us}) {
    LinkEmu emu({.delay = d});
    Server server;
    auto t = pingPong(server, routeTo(emu, server.port()), o.pings);
    double want = 2 * seconds(d);
    double med = percentile(t, 0.5);
    std::printf(
        "   %4.1f ms each way: median %.3f ms, p99 %.3f ms, min %.3f ms; median - 2 x delay = "
        "%+.3f ms\n",
        seconds(d) * 1000, msOf(med), msOf(percentile(t, 0.99)), msOf(percentile(t, 0)),
        msOf(med - want));
  }
}

// ---- 2. Rate ----

std::string randomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

struct Transfer {
  double seconds = 0;  // from the first byte written to the last one read, per connection
  double cpu = 0;      // CPU seconds of the emulator's loop thread meanwhile
};

// `conns` connections through `emu`, each sending `each` bytes at once; the seconds each took.
std::vector<Transfer> transfer(LinkEmu& emu, int conns, size_t each) {
  Server server;
  uint16_t port = routeTo(emu, server.port());
  std::vector<int> near, far;
  for (int i = 0; i < conns; ++i) {
    near.push_back(connectTo(port));
    far.push_back(server.accept());
  }
  std::string data = randomBytes(each);
  std::vector<Transfer> out(static_cast<size_t>(conns));
  double cpu0 = emu.stats().loopCpuSeconds;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] { sendAll(near[i], data.data(), data.size()); });
    threads.emplace_back([&, i] {
      std::string got(each, '\0');
      readAll(far[i], got.data(), each);
      out[i].seconds = secondsOf(Clock::now() - start);
      if (got != data) die("bytes differ");
    });
  }
  for (auto& t : threads) t.join();
  double cpu = emu.stats().loopCpuSeconds - cpu0;
  for (auto& t : out) t.cpu = cpu;
  for (int fd : near) ::close(fd);
  for (int fd : far) ::close(fd);
  return out;
}

void rates(const Options& o) {
  constexpr auto kDelay = 3ms;
  std::printf("2. rate: one transfer of %.1f s at the rate, %lld ms each way\n", o.seconds,
              static_cast<long long>(kDelay.count()));
  for (int64_t mbit : {10, 40, 100, 1000}) {
    int64_t rate = mbit * 1'000'000 / 8;
    LinkEmu emu({.delay = kDelay, .rate = rate});
    auto bytes = static_cast<size_t>(static_cast<double>(rate) * o.seconds);
    Transfer t = transfer(emu, 1, bytes)[0];
    double achieved = static_cast<double>(bytes) / (t.seconds - seconds(kDelay));
    std::printf(
        "   %4lld Mbit/s (%.2f MB/s): %.1f MB in %.3f s: %.4f MB/s = %.4f x the rate; loop CPU "
        "%.3f s (%.1f %%)\n",
        static_cast<long long>(mbit), static_cast<double>(rate) / 1e6,
        static_cast<double>(bytes) / 1e6, t.seconds, achieved / 1e6,
        achieved / static_cast<double>(rate), t.cpu, 100 * t.cpu / t.seconds);
  }
}

// ---- 3. Shared ----

void shared(const Options& o) {
  constexpr int kConns = 20;
  constexpr int64_t kRate = 5'000'000;
  constexpr auto kDelay = 3ms;
  auto each = static_cast<size_t>(static_cast<double>(kRate) * o.seconds * 2 / kConns);
  std::printf("3. shared: %d connections at once over one 40 Mbit/s link, 3 ms, %.2f MB each\n",
              kConns, static_cast<double>(each) / 1e6);
  LinkEmu emu({.delay = kDelay, .rate = kRate});
  auto runs = transfer(emu, kConns, each);
  double first = runs[0].seconds, last = runs[0].seconds;
  for (auto& r : runs) {
    first = std::min(first, r.seconds);
    last = std::max(last, r.seconds);
  }
  double total = static_cast<double>(each) * kConns;
  double achieved = total / (last - seconds(kDelay));
  std::printf(
      "   together %.1f MB in %.3f s: %.4f MB/s = %.4f x the rate; first connection done at %.3f "
      "s (%.1f %% of the last); loop CPU %.3f s; peak held %.1f KiB\n",
      total / 1e6, last, achieved / 1e6, achieved / kRate, first, 100 * first / last, runs[0].cpu,
      static_cast<double>(emu.stats().peakBuffered) / 1024);
}

// ---- 4. ADB pushes ----

void writeFile(const fs::path& p, int64_t size) {
  std::string data = randomBytes(static_cast<size_t>(size));
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

void pushes(const Options& o) {
  constexpr int64_t kRate = 5'000'000;
  constexpr auto kDelay = 3ms;
  constexpr double kLimit = 4096;  // the speakers' send limit: payload bytes per WRTE
  fs::path work = fs::temp_directory_path() / fmt::format("tolvex-link-bench-{}", ::getpid());
  fs::create_directories(work);
  fs::path file = work / "push.bin";
  int64_t size = int64_t{o.pushMiB} << 20;
  writeFile(file, size);
  auto key = tolvex::adb::generateKey();
  if (!key) die("no key");
  tolvex::sim::SimOptions so;
  so.root = work / "speaker";
  tolvex::sim::SpeakerSim sim(so);
  if (auto r = sim.start(); !r) die(r.error().message);

  // One WRTE of 4096 payload bytes and its OKAY: both delays and the time both take to leave.
  double trip = 2 * seconds(kDelay) + (kLimit + 24 + 24) / kRate;
  double oneStream = kLimit / trip;
  double bandwidth = kRate * kLimit / (kLimit + 24);
  std::printf(
      "4. ADB Push of %d MiB to the speaker simulator over 3 ms / 40 Mbit/s (send limit 4096)\n"
      "   one stream at best: 4096 bytes per round trip of %.3f ms = %.3f MB/s; link payload "
      "bandwidth %.3f MB/s\n",
      o.pushMiB, msOf(trip), oneStream / 1e6, bandwidth / 1e6);
  for (int n : {1, 2, 4, 8}) {
    LinkEmu emu({.delay = kDelay, .rate = kRate});
    uint16_t port = routeTo(emu, sim.port());
    std::vector<std::shared_ptr<tolvex::adb::Adb>> conns;
    for (int i = 0; i < n; ++i) {
      auto a = tolvex::adb::adbConnect(fmt::format("127.0.0.1:{}", port), *key, 10s, 10s);
      if (!a) die("connect: " + a.error().message);
      conns.push_back(*a);
    }
    double cpu0 = emu.stats().loopCpuSeconds;
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        std::ifstream in(file, std::ios::binary);
        auto r =
            conns[i]->Push(in, size, fmt::format("/data/local/tmp/push{}.bin", i), 420, nullptr);
        if (!r) die("push: " + r.error().message);
      });
    }
    for (auto& t : threads) t.join();
    double took = secondsOf(Clock::now() - start);
    double cpu = emu.stats().loopCpuSeconds - cpu0;
    for (auto& a : conns) a->Close();
    for (int i = 0; i < n; ++i) {
      auto p = sim.hostPath(fmt::format("/data/local/tmp/push{}.bin", i));
      std::error_code ec;
      if (!p || static_cast<int64_t>(fs::file_size(*p, ec)) != size) die("pushed file incomplete");
    }
    double bytes = static_cast<double>(size) * n;
    double achieved = bytes / took;
    double bound = std::min(n * oneStream, bandwidth);
    // The exchanges of one push: OPEN, the WRTEs of the packed sync frames (the request, 64 KiB
    // data frames with their 8-byte headers, DONE), QUIT.
    double streamBytes = 8 + 30 + static_cast<double>(size) + 8.0 * ((size + 65535) / 65536) + 8;
    double exchanges = 2 + std::ceil(streamBytes / kLimit);
    std::printf(
        "   %d at once: %.3f s, together %.3f MB/s = %.3f x their bound (%.3f MB/s), %.1f x the "
        "bandwidth bound of the bytes; %.3f ms per exchange of a stream; loop CPU %.3f s\n",
        n, took, achieved / 1e6, achieved / bound, bound / 1e6, took / (bytes / bandwidth),
        msOf(took / exchanges), cpu);
  }
  sim.stop();
  std::error_code ec;
  fs::remove_all(work, ec);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--cases") {
      o.cases = v;
    } else if (k == "--pings") {
      o.pings = std::max(1, std::atoi(v.c_str()));
    } else if (k == "--seconds") {
      o.seconds = std::max(0.1, std::atof(v.c_str()));
    } else if (k == "--push-mib") {
      o.pushMiB = std::max(1, std::atoi(v.c_str()));
    } else {
      die("unknown option " + k);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o = parse(argc, argv);
  auto wanted = [&](char c) { return o.cases.find(c) != std::string::npos; };
  if (wanted('1')) delays(o);
  if (wanted('2')) rates(o);
  if (wanted('3')) shared(o);
  if (wanted('4')) pushes(o);
  return 0;
}
