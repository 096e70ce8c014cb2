// The state document with many speakers (see README.md): GET /api/state over one keep-alive
// connection to an App serving on loopback, and the parts of one request timed on their own.
//
//   BUILD/bench/state_bench [--speakers N] [--requests N] [--rounds N] [--libc-malloc]
//
// The process's allocator is set up as the program sets up its own (platform::keepFreedMemory)
// unless --libc-malloc is given, which leaves the C library's defaults.
//
// The App is given an unused loopback port as its server base, so its manifest refresher never
// leaves the machine; the pack shown is set by the benchmark.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/app_impl.h"
#include "discovery/nets.h"
#include "platform/system.h"
#include "support/figure.h"
#include "support/raw_http.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int speakers = 1000;
  int requests = 2000;
  int rounds = 3;
  bool libcMalloc = false;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "state_bench: %s\n", why.c_str());
  std::exit(1);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--libc-malloc") {
      o.libcMalloc = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value after " + a);
    int v = std::atoi(argv[++i]);
    if (v <= 0) die("bad value for " + a);
    if (a == "--speakers") {
      o.speakers = v;
    } else if (a == "--requests") {
      o.requests = v;
    } else if (a == "--rounds") {
      o.rounds = v;
    } else {
      die("unknown option " + a);
    }
  }
  return o;
}

double millisSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The process's peak resident memory in MiB (VmHWM), or -1 where it cannot be read.
double peakMiB() {
  auto kb = tolvex::testing::procStatus(::getpid(), "VmHWM");
  return kb ? static_cast<double>(*kb) / 1024.0 : -1;
}

// The value at fraction `q` of the sorted `v`.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// `n` distinct addresses in 10.0.0.0/8 and 192.168.0.0/16, in random order, so that the
// document's sort has work to do.
std::vector<std::string> addresses(int n) {
  std::mt19937 rng(7);
  std::set<std::string> seen;
  std::vector<std::string> out;
  while (static_cast<int>(out.size()) < n) {
    auto r = rng();
    std::string ip =
        (r & 1) ? fmt::format("10.{}.{}.{}", (r >> 1) % 4, (r >> 3) % 256, 1 + (r >> 11) % 254)
                : fmt::format("192.168.{}.{}", (r >> 1) % 256, 1 + (r >> 9) % 254);
    if (seen.insert(ip).second) out.push_back(ip);
  }
  return out;
}

// Every keyed field filled, with texts as long as a speaker or an install realistically makes
// them, and a support message in Vietnamese.
void fillRegistry(tolvex::Registry& reg, int n) {
  const char* const kStates[] = {"found",   "auth", "error_probe", "closed",
                                 "offline", "busy", "done",        "fail"};
  auto ips = addresses(n);
  for (int i = 0; i < n; ++i) {
    auto sp = reg.make(ips[i], 30010);
    sp->update([&](tolvex::SpeakerFields& s) {
      s.Model = "Velorin KS-900 Pro karaoke speaker, 2024 edition";
      s.Serial = fmt::format("VLR9K2024X{:08d}", i);
      s.Mac = fmt::format("a4:5e:60:{:02x}:{:02x}:{:02x}", i % 256, (i / 256) % 256, i % 7);
      s.SDK = 30;
      s.Root = true;
      s.Supp = true;
      s.AppVer = "2.14.7-release-build.20261201";
      s.State = kStates[i % 8];
      s.Step = "download";
      s.StepArg = "vn.velorin.karaoke 2.14.8-release-build.20261212";
      s.Sub = "write_config_files";
      s.Pct = i % 101;
      s.Speed = "11.4 MB/s";
      s.Err = "pm";
      s.ErrArg =
          "vn.velorin.karaoke: INSTALL_FAILED_UPDATE_INCOMPATIBLE: signatures do not match the "
          "previously installed version";
      s.Seen = 1'765'800'000 + i;
      s.Start = 1'765'800'100 + i;
      s.End = 1'765'800'900 + i;
      s.Upgrades = 3;
      s.CiCode = fmt::format("{:06d}", 100000 + i);
      s.CiSt = "run";
      s.CiMsg =
          "Nhân viên hỗ trợ đang kết nối với loa của bạn, vui lòng giữ nguyên cửa sổ này và "
          "không tắt loa.";
      s.CiErr = "support server: HTTP 503";
    });
    reg.replace(sp);
  }
}

void setPack(tolvex::PackState& state) {
  tolvex::Pack p;
  p.Ver = "2026.12.1";
  for (const char* pkg : {"vn.velorin.karaoke", "vn.velorin.launcher", "vn.velorin.remote"}) {
    tolvex::PackApk a;
    a.Pkg = pkg;
    a.Name = std::string(pkg).substr(11);
    a.VN = "2.14.8";
    a.Size = 48'000'000;
    p.Apks.push_back(a);
  }
  p.PC = {"1.1.4", "https://example.invalid/tolvex-1.1.4.exe", ""};
  state.publish(std::move(p));
}

// The time of each of `n` GET requests of `path`, in milliseconds.
std::vector<double> timeRequests(httplib::Client& cli, const char* path, int n) {
  std::vector<double> t;
  t.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = cli.Get(path);
    t.push_back(millisSince(t0));
    if (!r || r->status != 200) die(std::string(path) + " request failed");
  }
  return t;
}

void printRound(const char* what, int round, const std::vector<double>& t) {
  std::printf("%s round %d: p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", what, round, quantile(t, 0.5),
              quantile(t, 0.99), *std::max_element(t.begin(), t.end()));
}

// The floor under the figures: the same HTTP library on both ends of a loopback connection,
// answering a ready body of the document's size and type with nothing to build, its listener
// set up as the App sets up its own. Returns the times of every round's requests.
std::vector<double> floor(size_t size, const Options& opt) {
  httplib::Server svr;
  std::string body(size - 1, 'x');
  body += '\n';
  svr.Get("/fixed", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json; charset=utf-8");
  });
  svr.set_socket_options([](socket_t sock) {
    tolvex::platform::setListenerOptions(static_cast<std::intptr_t>(sock));
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  timeRequests(cli, "/fixed", 50);
  std::vector<double> all;
  for (int round = 1; round <= opt.rounds; ++round) {
    auto times = timeRequests(cli, "/fixed", opt.requests);
    printRound("fixed body", round, times);
    all.insert(all.end(), times.begin(), times.end());
  }
  svr.stop();
  t.join();
  return all;
}

// Runs `fn` `reps` times and returns the median time of one run in milliseconds.
double medianMillis(int reps, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(millisSince(t0));
  }
  return quantile(t, 0.5);
}

// The parts of one state request, each timed on its own in this thread.
void timeParts(tolvex::App& app, int reps) {
  auto& reg = app.registry();
  std::string dataDir = app.dataDir().string();
  auto speakers = reg.snapshot();
  auto pack = tolvex::packJson(app.pack());
  auto nets = tolvex::netsJson(tolvex::localNets());

  std::printf("parts of one request (median of %d, ms):\n", reps);
  std::printf("  copy under the lock     %7.3f\n", medianMillis(reps, [&] { reg.snapshot(); }));
  std::printf("  localNets + netsJson    %7.3f\n",
              medianMillis(reps, [&] { tolvex::netsJson(tolvex::localNets()); }));
  std::printf("  packJson                %7.3f\n",
              medianMillis(reps, [&] { tolvex::packJson(app.pack()); }));
  std::printf("  stateDocument (text)    %7.3f\n", medianMillis(reps, [&] {
                tolvex::stateDocument(dataDir, speakers, pack, nets, false, 3);
              }));
}

// The figures of the whole run: every round's requests taken together.
void printFigures(const Options& opt, const std::vector<double>& state,
                  const std::vector<double>& fixed, double peak) {
  using tolvex::testing::Goal;
  using tolvex::testing::printFigure;
  std::string name = fmt::format("GET /api/state, {} speakers{}", opt.speakers,
                                 opt.libcMalloc ? " (C library's malloc defaults)" : "");
  printFigure(name + ": p50", quantile(state, 0.5), "ms", 2);
  printFigure(name + ": p99", quantile(state, 0.99), "ms", 2, Goal::atMostOf(5));
  printFigure(name + ": slowest", *std::max_element(state.begin(), state.end()), "ms", 2);
  printFigure("floor (a ready body of the same size): p99", quantile(fixed, 0.99), "ms", 2);
  printFigure(name + ": peak memory", peak, "MiB", 1);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseOptions(argc, argv);
  if (!opt.libcMalloc) tolvex::platform::keepFreedMemory();
  auto base = fs::temp_directory_path() / fmt::format("state_bench.{}", ::getpid());
  fs::create_directories(base);

  tolvex::AppEnv env;
  env.base = base;
  std::ostringstream out;
  env.out = &out;
  env.exit = [](int) {};
  auto app = std::make_unique<tolvex::App>(env);
  // An unused port on loopback: the refresher's fetches fail at once and stay on this machine.
  if (app->start({"-nobrowser", "-port", "0", "-base", "http://127.0.0.1:1"})) die("start failed");
  std::thread server([&] { app->serve(); });
  fillRegistry(app->registry(), opt.speakers);
  setPack(app->pack());

  httplib::Client cli("127.0.0.1", app->port());
  cli.set_keep_alive(true);
  size_t size = 0;
  for (int i = 0; i < 50; ++i) {
    auto r = cli.Get("/api/state");
    if (!r || r->status != 200) die("state request failed");
    size = r->body.size();
  }
  double peakBefore = peakMiB();
  std::printf("%d speakers, document %zu bytes, %d requests per round, keep-alive, %s\n",
              opt.speakers, size, opt.requests,
              opt.libcMalloc ? "C library's malloc defaults" : "freed memory kept");
  std::vector<double> state;
  for (int round = 1; round <= opt.rounds; ++round) {
    auto times = timeRequests(cli, "/api/state", opt.requests);
    printRound("state", round, times);
    state.insert(state.end(), times.begin(), times.end());
  }
  const double peak = peakMiB();
  std::printf(
      "peak resident memory: %.1f MiB after the first 50 requests, %.1f MiB after the rounds\n",
      peakBefore, peak);
  auto fixed = floor(size, opt);
  timeParts(*app, 200);
  printFigures(opt, state, fixed, peak);

  app->stop();
  server.join();
  app.reset();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
