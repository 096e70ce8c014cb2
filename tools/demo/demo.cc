// The demonstration: a sample release pack served on loopback, a support server in front of it
// with its staff console, simulated speakers on a private LAN, and the program itself, started
// with -base pointing at the support server (which passes the pack's requests on). Stops
// everything on SIGINT or SIGTERM.
//
// Must run in a network namespace of its own that has nothing but loopback (scripts/demo.sh
// makes one): the demo joins it by a veth pair to a second namespace standing for the shop's LAN,
// so that the computer has an address of 192.168.77.0/24 and the page's own sweeps find the
// speakers there, as they would in a shop. One more speaker sits on another network behind the
// LAN's router, where no sweep looks: it is the one to add with the page's add box. Nothing can
// reach a real network.
//
//   tolvex-demo --dir DIR [--port N] [--console-port M]
// prints "console http://127.0.0.1:M/console" and, once the program serves,
// "page http://127.0.0.1:N/", and writes M to DIR/console-port, N to DIR/page-port and the name
// of the LAN's network namespace to DIR/lan-netns (which it deletes on its way out).
//
//   tolvex-demo --dir DIR --pack-only
// writes the sample pack folder to DIR/pack (for pack-server) and exits.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pack_folder.h"
#include "pack_server.h"
#include "speaker-sim/sim.h"
#include "support/netns.h"
#include "support/process.h"
#include "support_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvex::sim::SimPackage;

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

// A package file of the simulator's format, about `size` bytes.
std::string packageFile(const fs::path& scratch, const SimPackage& pkg, int64_t size) {
  fs::path p = scratch / (pkg.name + ".apk");
  if (!tolvex::sim::writePackageFile(p, pkg, size)) return "";
  return tolvex::testing::readFile(p.string()).value_or("");
}

const char* const kSetupScript = R"(#!/system/bin/sh
# Sample setup script: reports its steps the way a real one does.
model="$1"
echo "setting up $model"
step() { echo "@STEP $1"; sleep 1; }
step "Tắt ứng dụng thừa"
step "Tối ưu cài đặt hệ thống"
step "Bật nút micro giọng nói"
step "Chép cài đặt ứng dụng"
step "Làm mát và phông chữ"
ls /data/local/tmp/tolvex/files
echo "@DONE"
)";

packserver::PackSpec samplePack(const fs::path& scratch) {
  packserver::PackSpec layout;
  layout.ver = "Brivantello 3.2.0";
  layout.info = "sample pack of the demo";
  layout.models = {"VK-S1", "VK-S2"};
  struct App {
    const char* pkg;
    const char* name;
    int64_t vc;
    const char* vn;
    int64_t size;
  };
  const App apps[] = {
      {"vn.velorin.karaoke", "Velorin Karaoke", 320, "3.2.0", 6 << 20},
      {"vn.velorin.remote", "Velorin Remote", 57, "1.5.7", 3 << 20},
      {"vn.velorin.store", "Velorin Store", 12, "1.2", 2 << 20},
  };
  for (const auto& a : apps) {
    packserver::ApkSpec apk;
    apk.pkg = a.pkg;
    apk.name = a.name;
    apk.vc = a.vc;
    apk.vn = a.vn;
    apk.file.name = std::string(a.pkg) + ".apk";
    apk.file.content = packageFile(scratch, {a.pkg, a.vc, a.vn, "velorin"}, a.size);
    layout.apks.push_back(apk);
  }
  layout.files.push_back({"mixer.conf", "echo=32\nreverb=18\n", "audio/mixer.conf"});
  layout.files.push_back({"songs.db", std::string(700 * 1024, 'S'), "data/songs.db"});
  layout.files.push_back({"theme.json", "{\"theme\":\"night\"}\n", "theme.json"});
  layout.script = packserver::FileSpec{"install.sh", kSetupScript, ""};
  layout.pcVer = "1.1.3";
  layout.pcWin = "https://tolvex.sorvane.com/download/tolvex-setup.exe";
  layout.pcMac = "";
  return layout;
}

struct DemoArgs {
  fs::path dir;
  int pagePort = 0;
  int consolePort = 0;
  bool packOnly = false;
};

std::optional<DemoArgs> parseArgs(int argc, char** argv) {
  DemoArgs a;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pack-only") == 0) {
      a.packOnly = true;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--dir") == 0) {
      a.dir = argv[++i];
    } else if (i + 1 < argc && std::strcmp(argv[i], "--port") == 0) {
      a.pagePort = std::atoi(argv[++i]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--console-port") == 0) {
      a.consolePort = std::atoi(argv[++i]);
    }
  }
  if (a.dir.empty()) return std::nullopt;
  return a;
}

struct DemoSpeaker {
  const char* ip;
  const char* model;
  std::vector<SimPackage> packages;
};

// The shop's LAN: this computer and the router on 192.168.77.0/24, the speakers beside them, and
// one more network behind the router.
constexpr const char* kComputer = "192.168.77.10/24";
constexpr const char* kRouter = "192.168.77.1";
constexpr const char* kOtherNet = "192.168.78.0/24";

// On the LAN: fresh, already up to date, and a model the pack does not support. Behind the
// router: a fresh one that only the add box reaches.
const DemoSpeaker kSpeakers[] = {
    {"192.168.77.21", "VK-S1", {}},
    {"192.168.77.22",
     "VK-S2",
     {{"vn.velorin.karaoke", 320, "3.2.0", "velorin"},
      {"vn.velorin.remote", 57, "1.5.7", "velorin"},
      {"vn.velorin.store", 12, "1.2", "velorin"}}},
    {"192.168.77.23", "HX-900", {{"vn.velorin.karaoke", 100, "1.0.0", "velorin"}}},
    {"192.168.78.40", "VK-S1", {}},
};

// Builds the LAN: a namespace of its own joined to this one by the veth pair eth0 (this
// computer's interface) and lan0, which holds the router's address and every speaker's, and a
// route here to the network behind the router. Throws when this process does not run in a
// namespace of its own with nothing but loopback, or the links cannot be made.
std::unique_ptr<tolvex::testing::PrivateLan> buildLan() {
  auto lan = std::make_unique<tolvex::testing::PrivateLan>();
  std::vector<std::string> theirs = {std::string(kRouter) + "/24"};
  for (const auto& s : kSpeakers) theirs.push_back(std::string(s.ip) + "/24");
  lan->link("eth0", {kComputer}, "lan0", theirs);
  if (tolvex::testing::sh(std::string("ip route add ") + kOtherNet + " via " + kRouter) != 0) {
    throw std::runtime_error("cannot add the route to the network behind the router");
  }
  return lan;
}

// Starts the simulated speakers of kSpeakers on port 30010 of their addresses in `lan`; empty
// after printing the reason when one cannot start.
std::vector<std::unique_ptr<tolvex::sim::SpeakerSim>> startSpeakers(
    tolvex::testing::PrivateLan& lan, const fs::path& dir) {
  std::vector<std::unique_ptr<tolvex::sim::SpeakerSim>> sims;
  for (const auto& s : kSpeakers) {
    tolvex::sim::SimOptions o;
    o.listenHost = s.ip;
    o.port = 30010;
    o.root = dir / "speakers" / s.ip;
    o.identity.model = s.model;
    o.identity.serial = std::string("DEMO-") + std::strrchr(s.ip, '.');
    o.packages = s.packages;
    // A speaker on Wi-Fi. Its reboot takes no time: a simulated speaker that is booting accepts
    // connections and closes them at once, and a sweep of the page that met it so would show the
    // speaker just brought to "done" as "error_probe" (a real one refuses them until it is up).
    o.rtt = 2ms;
    auto sim = std::make_unique<tolvex::sim::SpeakerSim>(o);
    // The listener is opened inside the LAN, where the speaker's address is.
    tolvex::Status st;
    lan.inLan([&] { st = sim->start(); });
    if (!st) {
      std::fprintf(stderr, "demo: speaker %s: %s\n", s.ip, st.error().message.c_str());
      return {};
    }
    sims.push_back(std::move(sim));
  }
  return sims;
}

// Starts the program against the sample pack's server, with its data under `dir`.
std::unique_ptr<tolvex::testing::Child> startProgram(const DemoArgs& a,
                                                     const std::string& serverBase) {
  fs::path self = fs::canonical("/proc/self/exe").parent_path();
  std::vector<std::string> args = {(self / "tolvex").string(), "-nobrowser", "-base", serverBase};
  if (a.pagePort > 0) {
    args.push_back("-port");
    args.push_back(std::to_string(a.pagePort));
  }
  return std::make_unique<tolvex::testing::Child>(
      args, std::map<std::string, std::string>{{"XDG_CONFIG_HOME", (a.dir / "config").string()}});
}

// The port the program serves on, once it has written its port file; nullopt after 10 s.
std::optional<int> waitForPort(const fs::path& dir) {
  fs::path portFile = dir / "config" / "Sorvane-Tolvex" / "port.txt";
  if (!tolvex::testing::waitFor([&] { return fs::exists(portFile) && fs::file_size(portFile) > 0; },
                                10s)) {
    return std::nullopt;
  }
  return std::stoi(tolvex::testing::readFile(portFile.string()).value_or("0"));
}

// Returns when a stop signal came or the program ended by itself.
void runUntilStopped(tolvex::testing::Child& app) {
  while (!stopRequested) {
    if (!app.wait(200ms)) continue;
    std::fprintf(stderr, "demo: the program ended (status %d)\n", *app.wait(0ms));
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parseArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: tolvex-demo --dir DIR [--port N] [--console-port M | --pack-only]\n");
    return 2;
  }
  const fs::path& dir = args->dir;
  fs::remove_all(dir);
  fs::create_directories(dir / "scratch");
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);

  packserver::writePackFolder(dir / "pack", samplePack(dir / "scratch"));
  if (args->packOnly) return 0;
  packserver::PackServer server(dir / "pack");
  if (!server.ok()) {
    std::fprintf(stderr, "demo: cannot serve the sample pack\n");
    return 1;
  }
  // One base URL for the program: the support server answers "/ci/..." and its console, and
  // passes every other request on to the release server.
  supportserver::SupportServer support(std::nullopt, args->consolePort, server.base());
  if (!support.ok()) {
    std::fprintf(stderr, "demo: cannot serve the support server\n");
    return 1;
  }
  std::ofstream(dir / "console-port") << support.port();
  std::printf("console %s\n", support.consoleUrl().c_str());
  std::fflush(stdout);

  std::unique_ptr<tolvex::testing::PrivateLan> lan;
  try {
    lan = buildLan();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo: %s\n", e.what());
    return 1;
  }
  std::ofstream(dir / "lan-netns") << lan->name();
  auto sims = startSpeakers(*lan, dir);
  if (sims.empty()) return 1;

  auto app = startProgram(*args, support.base());
  auto port = waitForPort(dir);
  if (!port) {
    std::fprintf(stderr, "demo: the program did not start:\n%s", app->err().c_str());
    return 1;
  }
  std::ofstream(dir / "page-port") << *port;
  std::printf("page http://127.0.0.1:%d/\n", *port);
  std::fflush(stdout);

  runUntilStopped(*app);
  app->kill(SIGTERM);
  app->wait(5s);
  for (auto& s : sims) s->stop();
  support.stop();
  server.stop();
  return 0;
}
