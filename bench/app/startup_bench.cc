// Start-up of the tolvex program (see README.md): from starting the process to its first
// "/api/hello" answer, with a host key already in the data directory and on a first run with an
// empty one, median of several runs each. On the first run it also reports when the new key
// reaches the data directory, which the page must not wait for.
//
// Run it in a network namespace of its own (the program's manifest refresher would otherwise
// try the real servers); it refuses to run anywhere else:
//   tests/support/in-netns.sh BUILD/bench/startup_bench [--runs N] [--tolvex PATH]
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adb/key.h"
#include "support/figure.h"
#include "support/netns.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvex::testing::Child;

struct Options {
  int runs = 11;
  std::string tolvex;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "startup_bench: %s\n", why.c_str());
  std::exit(1);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  o.tolvex = (fs::path(argv[0]).parent_path().parent_path() / "tolvex").string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) die("missing value after " + a);
    std::string v = argv[++i];
    if (a == "--runs") {
      o.runs = std::atoi(v.c_str());
      if (o.runs <= 0) die("bad --runs");
    } else if (a == "--tolvex") {
      o.tolvex = v;
    } else {
      die("unknown option " + a);
    }
  }
  return o;
}

double millisSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Whether the instance whose port file is `portFile` answers "/api/hello" as this version.
bool answersHello(const fs::path& portFile) {
  auto text = tolvex::testing::readFile(portFile.string());
  if (!text || text->empty()) return false;
  int port = std::atoi(text->c_str());
  if (port <= 0) return false;
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(1s);
  auto r = cli.Get("/api/hello");
  return r && r->status == 200 && r->body == "ok 1.1.3";
}

struct Run {
  double hello = 0;               // ms from starting the process to the first hello answer
  std::optional<double> keyFile;  // ms from starting the process to adbkey.pem being there
};

// One start of the program with XDG_CONFIG_HOME `home`. Polls without sleeping longer than
// 0.1 ms, so the figures are not rounded up to a polling period.
Run startOnce(const Options& opt, const fs::path& home, bool waitForKey) {
  fs::path dataDir = home / "Sorvane-Tolvex";
  Run run;
  auto t0 = Clock::now();
  Child child({opt.tolvex, "-nobrowser"},
              {{"XDG_CONFIG_HOME", home.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  while (!answersHello(dataDir / "port.txt")) {
    if (millisSince(t0) > 10'000) die("no hello within 10 s");
    std::this_thread::sleep_for(100us);
  }
  run.hello = millisSince(t0);
  while (waitForKey && !fs::exists(dataDir / "adbkey.pem")) {
    if (millisSince(t0) > 10'000) break;
    std::this_thread::sleep_for(100us);
  }
  if (waitForKey && fs::exists(dataDir / "adbkey.pem")) run.keyFile = millisSince(t0);
  child.kill(15);
  if (!child.wait(5s)) die("the program did not end on SIGTERM");
  return run;
}

void report(const char* name, const std::vector<Run>& runs) {
  std::vector<double> hello, key;
  std::string all;
  for (const auto& r : runs) {
    hello.push_back(r.hello);
    if (r.keyFile) key.push_back(*r.keyFile);
    all += fmt::format(" {:.1f}", r.hello);
  }
  std::printf("%-13s hello: median %6.1f ms (runs:%s)\n", name, median(hello), all.c_str());
  std::string figure =
      fmt::format("start to first /api/hello, {}: median of {}", name, runs.size());
  tolvex::testing::printFigure(figure, median(hello), "ms", 1);
  if (!key.empty()) {
    std::printf("%-13s key file written: median %6.1f ms after start (%zu of %zu runs)\n", "",
                median(key), key.size(), runs.size());
    tolvex::testing::printFigure(
        fmt::format("start to adbkey.pem written, {}: median of {}", name, key.size()), median(key),
        "ms", 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!tolvex::testing::inPrivateNetns()) {
    std::fprintf(stderr, "run me through tests/support/in-netns.sh\n");
    return 2;
  }
  Options opt = parseOptions(argc, argv);
  if (!fs::exists(opt.tolvex)) die(opt.tolvex + " not found");
  fs::path root = tolvex::testing::tempDir("startup-bench");

  // One key for every "existing key" run, made the way the program makes its own.
  fs::path keyFile = root / "adbkey.pem";
  tolvex::adb::HostKeys keys(keyFile);
  if (!tolvex::adb::loadKey(keys)) die("cannot make a host key");

  std::vector<Run> existing, firstRun;
  for (int i = 0; i < opt.runs; ++i) {
    // Alternate the two cases so that a busy moment of the machine hits both alike.
    fs::path home = root / fmt::format("key-{}", i);
    fs::create_directories(home / "Sorvane-Tolvex");
    fs::copy_file(keyFile, home / "Sorvane-Tolvex" / "adbkey.pem");
    existing.push_back(startOnce(opt, home, false));

    fs::path fresh = root / fmt::format("fresh-{}", i);
    fs::create_directories(fresh);
    firstRun.push_back(startOnce(opt, fresh, true));
  }
  std::printf("%s, %d runs each\n", opt.tolvex.c_str(), opt.runs);
  report("existing key", existing);
  report("first run", firstRun);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
