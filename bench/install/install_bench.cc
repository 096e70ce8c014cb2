// Installing a pack (three packages and configuration files: the default pack of 62 MiB, or the
// Wi-Fi pack of 19.2 MiB) with the tolvex program, through its local service, on simulated
// speakers (see README.md):
//   1. one speaker on loopback: tolvex against a shell script doing the same with Debian's adb
//      (connect, push and "pm install -r" per package, push per file, run the script);
//   2. one speaker over a slow link: the simulator's (2 ms per message handled), or with
//      --link-delay-ms and --link-mbit an emulated link (tools/link-emu) of that delay each way
//      and that rate;
//   3. twenty speakers at once over the same slow link (the emulated one shared by all of them,
//      as one Wi-Fi network is).
// The installing side is the real program, started as a child process; its peak resident memory
// (VmHWM) is read from /proc before it is stopped. The speakers and the release server run in
// this process.
//
// Run it in a network namespace of its own (adb's server is kept away from real networks):
//   tests/support/in-netns.sh BUILD/install_bench [--pack default|wifi] [--apk-mib N] [--runs N]
//                                                 [--speakers N] [--rtt-ms N]
//                                                 [--link-delay-ms N --link-mbit N]
//                                                 [--adb PATH] [--tolvex PATH]
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link-emu/link_emu.h"
#include "pack_folder.h"
#include "pack_server.h"
#include "speaker-sim/sim.h"
#include "support/figure.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvex::sim::SimOptions;
using tolvex::sim::SpeakerSim;
using tolvex::testing::Goal;
using tolvex::testing::printFigure;

struct Options {
  std::string pack = "default";  // "wifi": three packages of 6 MiB, ten files of 123 KiB
  int apkMiB = 20;               // the default pack's packages
  int runs = 3;
  int speakers = 20;
  int rttMs = 2;
  int linkDelayMs = 0;  // with linkMbit: the slow cases go over an emulated link
  int linkMbit = 0;
  std::string adb = "/usr/bin/adb";
  std::string tolvex;

  bool emulated() const { return linkDelayMs > 0 || linkMbit > 0; }
  int64_t linkRate() const { return int64_t{linkMbit} * 1'000'000 / 8; }
};

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using tolvex::testing::readAll;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "install_bench: %s\n", why.c_str());
  std::exit(1);
}

// The reference pack, also kept as local files for the adb script.
struct RefPack {
  struct Apk {
    std::string pkg;
    int64_t vc;
    fs::path local;
  };
  struct File {
    std::string path;  // under the speaker's files directory
    fs::path local;
  };
  std::vector<Apk> apks;
  std::vector<File> files;
  fs::path script;
  int64_t bytes = 0;
};

// The configuration files of a pack: sizes and speaker paths.
struct FileLayout {
  size_t size;
  std::string path;
};

// The default pack's thirty files: mostly small, in two sub-folders and at the top, and three of
// 600 KiB, above the size-check threshold.
std::vector<FileLayout> defaultFiles() {
  std::vector<FileLayout> out;
  for (int i = 0; i < 30; ++i) {
    size_t size = i % 10 == 9 ? (600 << 10) + i : 2048 + i * 500;
    std::string path = (i % 3 == 0   ? "conf/"
                        : i % 3 == 1 ? "res/raw/"
                                     : "") +
                       std::to_string(i) + ".cfg";
    out.push_back({size, path});
  }
  return out;
}

// The Wi-Fi pack's ten files of 123 KiB, below the threshold: with three packages of 6 MiB, 19.2
// MiB in all.
std::vector<FileLayout> wifiFiles() {
  std::vector<FileLayout> out;
  for (int i = 0; i < 10; ++i) {
    out.push_back({123 << 10, (i % 2 == 0 ? "conf/" : "") + std::to_string(i) + ".cfg"});
  }
  return out;
}

RefPack writeRefPack(const fs::path& dir, int64_t apkBytes, const std::vector<FileLayout>& files) {
  packserver::PackSpec layout;
  layout.ver = "2026.12";
  RefPack ref;
  const char* names[] = {"vn.velorin.karaoke", "vn.velorin.player", "vn.velorin.remote"};
  for (int i = 0; i < 3; ++i) {
    tolvex::sim::SimPackage pkg{names[i], 200 + i, "2." + std::to_string(i), "velorin", 0};
    fs::path p = dir / "src" / (std::string(names[i]) + ".apk");
    fs::create_directories(p.parent_path());
    if (!tolvex::sim::writePackageFile(p, pkg, apkBytes)) die("package file");
    layout.apks.push_back({pkg.name,
                           pkg.name,
                           pkg.versionCode,
                           pkg.versionName,
                           0,
                           {p.filename().string(), readAll(p)}});
    ref.apks.push_back({pkg.name, pkg.versionCode, p});
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const size_t size = files[i].size;
    std::string content(size, '\0');
    for (size_t k = 0; k < size; ++k) content[k] = static_cast<char>('a' + (k * 13 + i) % 26);
    fs::path local = dir / "src" / ("file" + std::to_string(i));
    std::ofstream(local, std::ios::binary) << content;
    layout.files.push_back({"file" + std::to_string(i), content, files[i].path});
    ref.files.push_back({files[i].path, local});
  }
  std::string script =
      "#!/bin/sh\n"
      "echo \"@STEP T\xe1\xba\xaft \xe1\xbb\xa9ng d\xe1\xbb\xa5ng Trung Qu\xe1\xbb\x91"
      "c\"\n"
      "ls data/local/tmp/tolvex/files > /dev/null\n"
      "echo \"@STEP Ch\xc3\xa9p c\xe1\xba\xa5u h\xc3\xacnh\"\n"
      "cat data/local/tmp/tolvex/files/conf/0.cfg > /dev/null\n"
      "echo \"model $1\"\n"
      "echo \"@DONE\"\n";
  ref.script = dir / "src" / "install.sh";
  std::ofstream(ref.script, std::ios::binary) << script;
  layout.script = packserver::FileSpec{"install.sh", script};
  packserver::writePackFolder(dir / "pack", layout);
  for (auto& a : ref.apks) ref.bytes += static_cast<int64_t>(fs::file_size(a.local));
  for (auto& f : ref.files) ref.bytes += static_cast<int64_t>(fs::file_size(f.local));
  ref.bytes += static_cast<int64_t>(fs::file_size(ref.script));
  return ref;
}

// A fresh simulated speaker on its own loopback address.
class Speakers {
 public:
  explicit Speakers(fs::path root) : root_(std::move(root)) {}
  SpeakerSim& add(std::chrono::milliseconds rtt) {
    int n = static_cast<int>(sims_.size());
    SimOptions o;
    o.listenHost = "127.0." + std::to_string(1 + n / 200) + "." + std::to_string(10 + n % 200);
    o.root = root_ / ("speaker-" + std::to_string(n));
    o.identity.serial = "BENCH" + std::to_string(n);
    o.rtt = rtt;
    sims_.push_back(std::make_unique<SpeakerSim>(o));
    if (!sims_.back()->start()) die("speaker simulator did not start");
    return *sims_.back();
  }
  // Stops the speaker and removes its files, to keep the disk use bounded.
  void retire(SpeakerSim& s, const fs::path& root) {
    s.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path rootOf(size_t i) const { return root_ / ("speaker-" + std::to_string(i)); }
  size_t size() const { return sims_.size(); }

 private:
  fs::path root_;
  std::vector<std::unique_ptr<SpeakerSim>> sims_;
};

std::string ipOf(const std::string& address) { return address.substr(0, address.find(':')); }

// The emulated link between the program and its speakers: the speaker on 127.0.X.Y is reached
// on 127.100.X.Y through one emulator, whose connections share its rate.
class Link {
 public:
  Link(int delayMs, int64_t rate)
      : emu_({.delay = std::chrono::milliseconds(delayMs), .rate = rate}) {}

  // The address the program reaches `s` on.
  std::string reach(const SpeakerSim& s) {
    std::string at = "127.100." + ipOf(s.address()).substr(std::string("127.0.").size());
    auto port =
        emu_.addRoute({.targetPort = s.port(), .targetHost = ipOf(s.address()), .listenHost = at});
    if (!port) die("link emulator: " + port.error().message);
    return at + ":" + std::to_string(*port);
  }

 private:
  tolvex::link::LinkEmu emu_;
};

// The "state" of the record of `ip`, taken out of the document as a string; empty when the
// document has no such record or its state is not a string.
std::string stateOf(const std::map<std::string, nlohmann::json>& records, const std::string& ip) {
  auto it = records.find(ip);
  if (it == records.end()) return "";
  auto state = it->second.find("state");
  if (state == it->second.end() || !state->is_string()) return "";
  return state->get<std::string>();
}

// Whether the speaker holds the whole pack: packages at their version, files at their size.
bool complete(SpeakerSim& s, const RefPack& ref) {
  std::map<std::string, int64_t> have;
  for (auto& p : s.packages()) have[p.name] = p.versionCode;
  for (auto& a : ref.apks) {
    if (have[a.pkg] != a.vc) return false;
  }
  for (auto& f : ref.files) {
    auto hp = s.hostPath("/data/local/tmp/tolvex/files/" + f.path);
    std::error_code ec;
    if (!hp || fs::file_size(*hp, ec) != fs::file_size(f.local)) return false;
  }
  return true;
}

// The tolvex program serving on loopback with a data directory under `home`.
class Program {
 public:
  Program(const std::string& exe, const fs::path& home, const std::string& base) {
    child_ = std::make_unique<tolvex::testing::Child>(
        std::vector<std::string>{exe, "-nobrowser", "-base", base},
        std::map<std::string, std::string>{{"XDG_CONFIG_HOME", home.string()},
                                           {"HOME", home.string()}});
    fs::path portFile = home / "Sorvane-Tolvex" / "port.txt";
    bool up = tolvex::testing::waitFor(
        [&] {
          port_ = std::atoi(readAll(portFile).c_str());
          if (port_ <= 0) return false;
          httplib::Client c("127.0.0.1", port_);
          auto r = c.Get("/api/hello");
          return r && r->status == 200;
        },
        10s);
    if (!up) die("tolvex did not start: " + child_->err());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_keep_alive(true);
    client_->set_read_timeout(30s);
  }
  ~Program() {
    child_->kill(15);
    child_->wait(5s);
  }

  std::string post(const std::string& path) {
    auto r = client_->Post(path, "", "text/plain");
    return r ? r->body : "no answer";
  }

  // Speaker records of the state document by IP.
  std::map<std::string, nlohmann::json> records() {
    std::map<std::string, nlohmann::json> out;
    auto r = client_->Get("/api/state");
    if (!r) return out;
    auto doc = nlohmann::json::parse(r->body);
    for (auto& s : doc["speakers"]) out[s["ip"].get<std::string>()] = s;
    return out;
  }

  // Adds the speaker at `address` ("ip:port") and waits until it is found.
  void add(const std::string& address) {
    if (post("/api/add?ip=" + address) != "ok") die("add refused");
    bool found =
        tolvex::testing::waitFor([&] { return stateOf(records(), ipOf(address)) == "found"; }, 20s);
    if (!found) die("speaker not found: " + address);
  }

  // Installs on the speakers at `addresses` at once and waits until all have ended; returns the
  // seconds from the first request to the last end seen (state polled every 10 ms).
  double install(const std::vector<std::string>& addresses) {
    auto start = Clock::now();
    for (const auto& a : addresses) {
      if (post("/api/install?reboot=0&ip=" + ipOf(a)) != "ok") die("install refused");
    }
    while (true) {
      auto r = records();
      size_t ended = 0;
      for (const auto& a : addresses) {
        std::string state = stateOf(r, ipOf(a));
        if (state == "fail") {
          die("install failed on " + a + ": " + r[ipOf(a)].dump() + "\n" +
              client_->Get("/api/log?ip=" + ipOf(a))->body);
        }
        ended += state == "done";
      }
      if (ended == addresses.size()) return secondsSince(start);
      std::this_thread::sleep_for(10ms);
    }
  }

  // Peak resident memory of the program so far, in KiB (VmHWM).
  long peakKiB() const {
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return -1;
  }

 private:
  std::unique_ptr<tolvex::testing::Child> child_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

// Debian's adb with a home and server port of its own; killed at the end.
class AdbScript {
 public:
  AdbScript(std::string adb, fs::path home) : adb_(std::move(adb)), home_(std::move(home)) {
    fs::create_directories(home_);
    port_ = 15037 + getpid() % 1000;
    if (run(adb_ + " start-server") != 0) die("adb start-server failed");
  }
  ~AdbScript() { run(adb_ + " kill-server"); }

  int run(const std::string& cmd) {
    std::string line = "HOME='" + home_.string() +
                       "' ANDROID_ADB_SERVER_PORT=" + std::to_string(port_) +
                       " timeout 600 sh -c '" + cmd + "' >/dev/null 2>&1";
    return std::system(line.c_str());
  }

  // Writes the install script for `address` and returns its path.
  fs::path write(const RefPack& ref, const std::string& address, const fs::path& dir) {
    std::ostringstream s;
    s << "#!/bin/sh\nset -e\nA='" << adb_ << "'\nS='" << address << "'\n"
      << "$A connect \"$S\" | grep -q connected\n";
    for (auto& a : ref.apks) {
      s << "$A -s \"$S\" push '" << a.local.string() << "' /data/local/tmp/tolvex/app.apk\n"
        << "$A -s \"$S\" shell 'pm install -r /data/local/tmp/tolvex/app.apk 2>&1; rm "
           "/data/local/tmp/tolvex/app.apk' | grep -q Success\n";
    }
    for (auto& f : ref.files) {
      s << "$A -s \"$S\" push '" << f.local.string() << "' '/data/local/tmp/tolvex/files/" << f.path
        << "'\n";
    }
    s << "$A -s \"$S\" push '" << ref.script.string() << "' /data/local/tmp/tolvex/install.sh\n"
      << "$A -s \"$S\" shell sh /data/local/tmp/tolvex/install.sh VK-S1 | grep -q @DONE\n"
      << "$A disconnect \"$S\"\n";
    fs::path p = dir / ("adb-" + address + ".sh");
    std::ofstream(p) << s.str();
    return p;
  }

  double time(const fs::path& script) {
    auto t = Clock::now();
    int rc = run("sh " + script.string());
    double s = secondsSince(t);
    if (rc != 0) die("adb script failed: " + script.string());
    return s;
  }

 private:
  std::string adb_;
  fs::path home_;
  int port_ = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  o.tolvex = (fs::path(argv[0]).parent_path() / "tolvex").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--pack") {
      if (v != "default" && v != "wifi") die("--pack is default or wifi");
      o.pack = v;
    } else if (k == "--apk-mib") {
      o.apkMiB = std::atoi(v.c_str());
    } else if (k == "--runs") {
      o.runs = std::atoi(v.c_str());
    } else if (k == "--speakers") {
      o.speakers = std::atoi(v.c_str());
    } else if (k == "--rtt-ms") {
      o.rttMs = std::atoi(v.c_str());
    } else if (k == "--link-delay-ms") {
      o.linkDelayMs = std::atoi(v.c_str());
    } else if (k == "--link-mbit") {
      o.linkMbit = std::atoi(v.c_str());
    } else if (k == "--adb") {
      o.adb = v;
    } else if (k == "--tolvex") {
      o.tolvex = v;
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
  if (!tolvex::testing::inPrivateNetns()) {
    die("run me in a network namespace of my own: tests/support/in-netns.sh " +
        std::string(argv[0]));
  }
  fs::path work = tolvex::testing::tempDir("install-bench");
  const bool wifi = o.pack == "wifi";
  const int apkMiB = wifi ? 6 : o.apkMiB;
  RefPack ref = writeRefPack(work, int64_t{apkMiB} << 20, wifi ? wifiFiles() : defaultFiles());
  packserver::PackServer server(work / "pack");
  if (!server.ok()) die("release server did not start");
  Speakers speakers(work / "speakers");
  fs::path home = work / "home";
  std::printf("%s pack: 3 packages of %d MiB, %zu files, a script: %.1f MiB\n", o.pack.c_str(),
              apkMiB, ref.files.size(), static_cast<double>(ref.bytes) / (1 << 20));

  // 1. One speaker on loopback, tolvex against the adb script, alternately.
  std::vector<double> ours, theirs;
  long warmPeak = 0;
  double first = 0;
  {
    Program p(o.tolvex, home, server.base());
    auto& warm = speakers.add(0ms);
    p.add(warm.address());
    first = p.install({warm.address()});
    if (!complete(warm, ref)) die("warm-up install incomplete");
    std::printf("first install (downloads the pack into the cache): %.3f s\n", first);
    speakers.retire(warm, speakers.rootOf(speakers.size() - 1));
    AdbScript adb(o.adb, work / "adb-home");
    for (int r = 0; r < o.runs; ++r) {
      auto& a = speakers.add(0ms);
      p.add(a.address());
      ours.push_back(p.install({a.address()}));
      if (!complete(a, ref)) die("tolvex install incomplete");
      speakers.retire(a, speakers.rootOf(speakers.size() - 1));

      auto& b = speakers.add(0ms);
      theirs.push_back(adb.time(adb.write(ref, b.address(), work)));
      if (!complete(b, ref)) die("adb install incomplete");
      speakers.retire(b, speakers.rootOf(speakers.size() - 1));
    }
    warmPeak = p.peakKiB();
  }
  double one = median(ours), adbOne = median(theirs);
  std::printf(
      "one speaker, loopback: tolvex %.3f s, adb script %.3f s (median of %d); "
      "adb / tolvex = %.2f (goal >= 1); tolvex peak RSS %.1f MiB\n",
      one, adbOne, o.runs, adbOne / one, warmPeak / 1024.0);
  printFigure("first install, cache empty", first, "s", 3);
  printFigure("one speaker, loopback: tolvex", one, "s", 3);
  printFigure("one speaker, loopback: adb script", adbOne, "s", 3);
  printFigure("one speaker, loopback: adb script / tolvex", adbOne / one, "", 2,
              Goal::atLeastOf(1));
  printFigure("one speaker, loopback: peak memory", warmPeak / 1024.0, "MiB", 1);

  // 2. One speaker over the slow link, in a fresh process (the cache is kept).
  auto rtt = o.emulated() ? 0ms : std::chrono::milliseconds(o.rttMs);
  std::string linkName =
      o.emulated() ? fmt::format("{} ms / {} Mbit/s emulated link", o.linkDelayMs, o.linkMbit)
                   : fmt::format("{} ms link", o.rttMs);
  // Over an emulated link the time is compared with the seconds the pack's bytes of
  // `speakerCount` speakers take at the link's rate (all speakers' bytes: they share the link).
  auto boundSeconds = [&](int speakerCount) {
    return static_cast<double>(ref.bytes) * speakerCount / static_cast<double>(o.linkRate());
  };
  auto bound = [&](double took, int speakerCount) {
    if (o.linkRate() <= 0) return std::string();
    double s = boundSeconds(speakerCount);
    return fmt::format(" = {:.2f} x the bandwidth bound of the pack's bytes ({:.3f} s)", took / s,
                       s);
  };
  double slowOne = 0;
  long onePeak = 0;
  {
    Program p(o.tolvex, home, server.base());
    std::optional<Link> link;
    if (o.emulated()) link.emplace(o.linkDelayMs, o.linkRate());
    auto& s = speakers.add(rtt);
    std::string address = link ? link->reach(s) : s.address();
    p.add(address);
    slowOne = p.install({address});
    if (!complete(s, ref)) die("slow install incomplete");
    onePeak = p.peakKiB();
    speakers.retire(s, speakers.rootOf(speakers.size() - 1));
  }
  std::printf("one speaker, %s: %.3f s%s, peak RSS %.1f MiB\n", linkName.c_str(), slowOne,
              bound(slowOne, 1).c_str(), onePeak / 1024.0);
  printFigure("one speaker, " + linkName, slowOne, "s", 3);
  if (o.emulated()) {
    printFigure("one speaker, " + linkName + " / bandwidth bound", slowOne / boundSeconds(1), "", 2,
                Goal::atMostOf(2));
  }
  printFigure("one speaker, " + linkName + ": peak memory", onePeak / 1024.0, "MiB", 1);

  // 3. Many speakers at once over the slow link, in a fresh process.
  double slowMany = 0;
  long manyPeak = 0;
  {
    Program p(o.tolvex, home, server.base());
    std::optional<Link> link;
    if (o.emulated()) link.emplace(o.linkDelayMs, o.linkRate());
    std::vector<SpeakerSim*> many;
    std::vector<std::string> addresses;
    size_t firstIndex = speakers.size();
    for (int i = 0; i < o.speakers; ++i) {
      many.push_back(&speakers.add(rtt));
      addresses.push_back(link ? link->reach(*many.back()) : many.back()->address());
    }
    for (const auto& a : addresses) p.add(a);
    slowMany = p.install(addresses);
    for (auto* s : many) {
      if (!complete(*s, ref)) die("install incomplete on " + s->address());
    }
    manyPeak = p.peakKiB();
    for (size_t i = 0; i < many.size(); ++i)
      speakers.retire(*many[i], speakers.rootOf(firstIndex + i));
  }
  std::printf(
      "%d speakers at once, %s: %.3f s%s; %.2f x one speaker%s; peak RSS %.1f MiB (goal < "
      "64)\n",
      o.speakers, linkName.c_str(), slowMany, bound(slowMany, o.speakers).c_str(),
      slowMany / slowOne, o.emulated() ? "" : " (goal < 1.5)", manyPeak / 1024.0);
  std::string many = fmt::format("{} speakers at once, {}", o.speakers, linkName);
  printFigure(many, slowMany, "s", 3);
  if (o.emulated()) {
    printFigure(many + " / shared bandwidth bound", slowMany / boundSeconds(o.speakers), "", 2,
                Goal::atMostOf(1.3));
  } else {
    printFigure(many + " / one speaker", slowMany / slowOne, "", 2, Goal::belowOf(1.5));
  }
  printFigure(many + ": peak memory", manyPeak / 1024.0, "MiB", 1, Goal::belowOf(64));

  server.stop();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
