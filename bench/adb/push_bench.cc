// Push throughput of our ADB client against Debian's adb, both pushing the same file to the same
// speaker simulator, and against the stop-and-wait bound on a slow link.
//
//   adb_push_bench [--size-mib N] [--slow-size-mib N] [--runs N] [--adb PATH]
//
// Debian's adb server runs with a HOME and server port of its own and is killed at the end.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "adb/connection.h"
#include "adb/key.h"
#include "adb/stream.h"
#include "speaker-sim/sim.h"
#include "support/figure.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tolvex::adb::RsaKey;
using tolvex::testing::Goal;
using tolvex::testing::printFigure;

struct Options {
  std::int64_t sizeMiB = 64;
  std::int64_t slowSizeMiB = 8;
  int runs = 3;
  std::string adb = "/usr/bin/adb";
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A free loopback TCP port for the adb server.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Debian's adb with a home and server port of its own.
class AdbServer {
 public:
  AdbServer(std::string adb, fs::path home) : adb_(std::move(adb)), home_(std::move(home)) {
    fs::create_directories(home_);
    port_ = freePort();
  }
  // Stops the server with "adb kill-server"; a server that outlives that (adb has been seen to
  // leave one behind) is ended by its process id.
  ~AdbServer() {
    run("kill-server");
    for (int pid : serverPids()) ::kill(pid, SIGKILL);
  }

  // Runs "adb <args>" and returns its exit status; its output goes to `out` when given.
  int run(const std::string& args, std::string* out = nullptr) const {
    std::string cmd = "HOME='" + home_.string() +
                      "' ANDROID_ADB_SERVER_PORT=" + std::to_string(port_) + " timeout 300 " +
                      adb_ + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    std::string text;
    while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
    int status = ::pclose(p);
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Processes of this server: an adb whose environment names this server port and home.
  std::vector<int> serverPids() const {
    std::vector<int> pids;
    std::string portVar = "ANDROID_ADB_SERVER_PORT=" + std::to_string(port_);
    std::string homeVar = "HOME=" + home_.string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream env(entry.path() / "environ", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(env)), {});
      std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
      std::string argv0;
      std::getline(cmd, argv0, '\0');
      bool isAdb = argv0.ends_with("adb");
      auto has = [&](const std::string& var) {
        return text.starts_with(var + '\0') || text.find('\0' + var + '\0') != std::string::npos;
      };
      if (isAdb && has(portVar) && has(homeVar)) pids.push_back(std::stoi(name));
    }
    return pids;
  }

  std::string adb_;
  fs::path home_;
  int port_ = 0;
};

void writeTestFile(const fs::path& path, std::int64_t size) {
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 13);
  std::ofstream out(path, std::ios::binary);
  for (std::int64_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    auto n = std::min<std::int64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

// CPU time of the calling thread.
double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Pushes `file` with our client over `a`; seconds taken, or a negative value on failure. Adds
// the CPU time the push used on this thread to `cpu`.
double ourPush(tolvex::adb::Adb& a, const fs::path& file, const std::string& remote, double& cpu) {
  std::ifstream in(file, std::ios::binary);
  auto size = static_cast<std::int64_t>(fs::file_size(file));
  double cpuStart = threadCpuSeconds();
  auto start = Clock::now();
  auto r = a.Push(in, size, remote, 420, nullptr);
  auto took = seconds(Clock::now() - start);
  cpu += threadCpuSeconds() - cpuStart;
  if (!r) {
    std::fprintf(stderr, "push failed: %s\n", r.error().message.c_str());
    return -1;
  }
  return took;
}

double adbPush(const AdbServer& server, const std::string& serial, const fs::path& file,
               const std::string& remote) {
  auto start = Clock::now();
  std::string out;
  int rc = server.run("-s " + serial + " push '" + file.string() + "' " + remote, &out);
  auto took = seconds(Clock::now() - start);
  if (rc != 0) {
    std::fprintf(stderr, "adb push failed (%d): %s\n", rc, out.c_str());
    return -1;
  }
  return took;
}

bool pushedWhole(const tolvex::sim::SpeakerSim& sim, const std::string& remote, std::int64_t size) {
  auto p = sim.hostPath(remote);
  std::error_code ec;
  return p && static_cast<std::int64_t>(fs::file_size(*p, ec)) == size && !ec;
}

struct Figures {
  double ours = -1;    // median seconds of Push
  double theirs = -1;  // median seconds of adb push
  double cpu = 0;      // CPU seconds of our client per Push, on average
  double trip = 0;     // seconds of one round trip with the simulator, measured
};

// The time of one round trip as the simulator gives it now (load included): the mean of
// `n` OPENs of a service the speaker refuses at once.
double measureRoundTrip(tolvex::adb::Adb& a, int n) {
  return a.withMuForTest([&] {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) (void)tolvex::adb::open(a, "calibrate:");
    return seconds(Clock::now() - start) / n;
  });
}

// Pushes `file` with our client and with adb, alternately, `runs` times each, to one simulator
// with send limit `limit` and round trip `rtt`. Negative figures on failure.
Figures measure(const Options& o, const fs::path& work, const RsaKey& key, const fs::path& file,
                std::uint32_t limit, std::chrono::milliseconds rtt) {
  tolvex::sim::SimOptions so;
  so.root = work / fmt::format("root-{}-{}", limit, rtt.count());
  so.maxData = limit;
  so.rtt = rtt;
  tolvex::sim::SpeakerSim sim(so);
  if (auto r = sim.start(); !r) {
    std::fprintf(stderr, "simulator: %s\n", r.error().message.c_str());
    return {};
  }
  auto a = tolvex::adb::adbConnect(sim.address(), key, 5s, 5s);
  if (!a) {
    std::fprintf(stderr, "connect: %s\n", a.error().message.c_str());
    return {};
  }
  AdbServer server(o.adb, work / "adb-home");
  std::string out;
  server.run("start-server");
  if (server.run("connect " + sim.address(), &out) != 0 ||
      out.find("connected") == std::string::npos) {
    std::fprintf(stderr, "adb connect: %s\n", out.c_str());
    return {};
  }
  server.run("-s " + sim.address() + " wait-for-device");
  auto size = static_cast<std::int64_t>(fs::file_size(file));
  std::vector<double> ours, theirs;
  double cpu = 0;
  for (int i = 0; i < o.runs; ++i) {
    double t = ourPush(**a, file, "/data/local/tmp/ours.bin", cpu);
    double u = adbPush(server, sim.address(), file, "/data/local/tmp/adb.bin");
    if (t < 0 || u < 0) return {};
    if (!pushedWhole(sim, "/data/local/tmp/ours.bin", size) ||
        !pushedWhole(sim, "/data/local/tmp/adb.bin", size)) {
      std::fprintf(stderr, "a pushed file is incomplete\n");
      return {};
    }
    ours.push_back(t);
    theirs.push_back(u);
  }
  double trip = rtt.count() > 0 ? measureRoundTrip(**a, 256) : 0;
  (*a)->Close();
  return {median(ours), median(theirs), cpu / o.runs, trip};
}

double mibOf(const fs::path& file) { return static_cast<double>(fs::file_size(file)) / (1 << 20); }

bool compareWithAdb(const Options& o, const fs::path& work, const RsaKey& key, const fs::path& file,
                    std::uint32_t limit) {
  Figures f = measure(o, work, key, file, limit, 0ms);
  if (f.ours < 0) return false;
  double mib = mibOf(file);
  std::printf(
      "loopback, limit %6u: Push %.3f s (%.1f MiB/s, client CPU %.3f s), adb push %.3f s "
      "(%.1f MiB/s); adb time / Push time = %.2f\n",
      limit, f.ours, mib / f.ours, f.cpu, f.theirs, mib / f.theirs, f.theirs / f.ours);
  std::string name = fmt::format("loopback {:.0f} MiB, limit {}", mib, limit);
  printFigure(name + ": Push", f.ours, "s", 3);
  printFigure(name + ": adb push / Push", f.theirs / f.ours, "", 2, Goal::atLeastOf(1));
  return true;
}

// A link with a 2 ms round trip and a 4096-byte send limit: at best 4096 bytes per round trip,
// since every WRTE waits for its OKAY.
bool slowLink(const Options& o, const fs::path& work, const RsaKey& key, const fs::path& file) {
  constexpr auto kRtt = 2ms;
  constexpr std::uint32_t kLimit = 4096;
  Figures f = measure(o, work, key, file, kLimit, kRtt);
  if (f.ours < 0) return false;
  auto size = static_cast<std::int64_t>(fs::file_size(file));
  std::int64_t boundTrips = (size + kLimit - 1) / kLimit;
  double bound = static_cast<double>(boundTrips) * seconds(kRtt);
  // The round trips Push needs: OPEN, the WRTEs of the packed frames (request, data frames with
  // their 8-byte headers, DONE), QUIT.
  std::int64_t request =
      8 + static_cast<std::int64_t>(std::string("/data/local/tmp/ours.bin,420").size());
  std::int64_t streamBytes = request + size + 8 * ((size + 65535) / 65536) + 8;
  std::int64_t trips = 1 + (streamBytes + kLimit - 1) / kLimit + 1;
  std::printf(
      "slow link (rtt 2 ms, limit 4096), %.0f MiB: bound %.3f s (%lld round trips of 2 ms)\n"
      "  Push %.3f s: Push / bound = %.3f; %lld round trips, %.3f ms each; client CPU %.3f s\n"
      "  measured round trip of the simulator now: %.3f ms; Push / (its round trips x that) = "
      "%.3f\n"
      "  adb push %.3f s: adb / bound = %.3f\n",
      mibOf(file), bound, static_cast<long long>(boundTrips), f.ours, f.ours / bound,
      static_cast<long long>(trips), f.ours * 1000 / static_cast<double>(trips), f.cpu,
      f.trip * 1000, f.ours / (static_cast<double>(trips) * f.trip), f.theirs, f.theirs / bound);
  std::string name = fmt::format("slow link {:.0f} MiB (2 ms, limit 4096)", mibOf(file));
  printFigure(name + ": Push", f.ours, "s", 3);
  printFigure(name + ": Push / stop-and-wait bound", f.ours / bound, "", 3, Goal::atMostOf(1.10));
  printFigure(name + ": Push / its round trips at the measured round trip",
              f.ours / (static_cast<double>(trips) * f.trip), "", 3);
  printFigure(name + ": adb push / stop-and-wait bound", f.theirs / bound, "", 3);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--size-mib")
      o.sizeMiB = std::atoll(v.c_str());
    else if (k == "--slow-size-mib")
      o.slowSizeMiB = std::atoll(v.c_str());
    else if (k == "--runs")
      o.runs = std::max(1, std::atoi(v.c_str()));
    else if (k == "--adb")
      o.adb = v;
  }
  auto work = fs::temp_directory_path() / ("tolvex-push-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  auto key = tolvex::adb::generateKey();
  if (!key) return 1;
  auto big = work / "big.bin";
  auto small = work / "slow.bin";
  writeTestFile(big, o.sizeMiB << 20);
  writeTestFile(small, o.slowSizeMiB << 20);
  std::printf("Push of %lld MiB, median of %d runs each\n", static_cast<long long>(o.sizeMiB),
              o.runs);
  bool ok = compareWithAdb(o, work, *key, big, 4096) &&
            compareWithAdb(o, work, *key, big, 262144) && slowLink(o, work, *key, small);
  std::error_code ec;
  fs::remove_all(work, ec);
  return ok ? 0 : 1;
}
