// speaker-sim: runs one simulated speaker until SIGINT or SIGTERM. SIGUSR1 allows the keys
// waiting for approval. Options are listed in README.md and by --help.
#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "speaker-sim/sim.h"

namespace {

using tolvex::sim::AuthMode;
using tolvex::sim::CommandFault;
using tolvex::sim::FaultAction;
using tolvex::sim::SimOptions;
using tolvex::sim::SimPackage;

constexpr std::string_view kUsage = R"(usage: speaker-sim --root DIR [options]
  --listen HOST:PORT       address to listen on (default 127.0.0.1:30010; port 0 picks one)
  --root DIR               folder standing for the speaker's "/" (created if missing)
  --model TEXT             ro.product.model (default VK-S1)
  --serial TEXT            ro.serialno
  --sdk TEXT               ro.build.version.sdk (default 19)
  --release TEXT           ro.build.version.release (default 4.4.2)
  --eth0 MAC|none          eth0 address (default 00:00:00:00:00:00)
  --wlan0 MAC|none         wlan0 address
  --no-root                the shell runs as the "shell" user, not root
  --package NAME:CODE[:VERSIONNAME[:SIGNER]]   installed package (repeatable)
  --auth MODE              none | approve | delay=DURATION | never | refuse (default none)
  --keys FILE              trusted host keys, one "<base64> label" line each (kept)
  --allow-once             an allowed key is trusted on its own connection only
  --max-connections N      close at once a connection beyond N open ones (default: no limit)
  --rtt DURATION           delay before each received message is handled
  --max-data N             send limit announced in CNXN (default 4096)
  --banner TEXT            CNXN banner (default built from the model)
  --low-storage            pm install fails with INSTALL_FAILED_INSUFFICIENT_STORAGE
  --fail-install PKG=WORD  pm install of PKG fails with WORD (repeatable)
  --fault MATCH=ACTION     ACTION on OPENs whose service contains MATCH: drop, stall,
                           refuse, oversized, truncated, badchecksum, flood[:BYTES]
  --drop-after-push N      drop the connection once a push has sent N bytes
  --reboot-downtime DUR    after "reboot", close new connections for this long
DURATION is a number with "ms", "s" or "m" (a bare number is milliseconds).
SIGUSR1 allows every key waiting for approval; SIGINT or SIGTERM stops.
)";

bool parseNumber(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseDuration(std::string_view s, std::chrono::milliseconds& out) {
  int64_t factor = 1;
  if (s.ends_with("ms")) {
    s.remove_suffix(2);
  } else if (s.ends_with("s")) {
    s.remove_suffix(1);
    factor = 1000;
  } else if (s.ends_with("m")) {
    s.remove_suffix(1);
    factor = 60000;
  }
  int64_t n = 0;
  if (!parseNumber(s, n) || n < 0) return false;
  out = std::chrono::milliseconds(n * factor);
  return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

bool parseAuth(const std::string& v, SimOptions& o) {
  if (v == "none")
    o.auth = AuthMode::none;
  else if (v == "approve")
    o.auth = AuthMode::approve;
  else if (v == "never")
    o.auth = AuthMode::never;
  else if (v == "refuse")
    o.auth = AuthMode::refuse;
  else if (v.starts_with("delay=")) {
    o.auth = AuthMode::delay;
    return parseDuration(std::string_view(v).substr(6), o.approveDelay);
  } else {
    return false;
  }
  return true;
}

bool parseFault(const std::string& v, SimOptions& o) {
  size_t eq = v.rfind('=');
  if (eq == std::string::npos) return false;
  CommandFault f{v.substr(0, eq), FaultAction::drop, -1};
  std::string a = v.substr(eq + 1);
  if (a.starts_with("flood")) {
    f.action = FaultAction::flood;
    if (a.size() > 5 && (a[5] != ':' || !parseNumber(std::string_view(a).substr(6), f.floodBytes)))
      return false;
  } else if (a == "drop")
    f.action = FaultAction::drop;
  else if (a == "stall")
    f.action = FaultAction::stall;
  else if (a == "refuse")
    f.action = FaultAction::refuse;
  else if (a == "oversized")
    f.action = FaultAction::oversized;
  else if (a == "truncated")
    f.action = FaultAction::truncated;
  else if (a == "badchecksum")
    f.action = FaultAction::badChecksum;
  else
    return false;
  o.faults.push_back(f);
  return true;
}

bool parsePackage(const std::string& v, SimOptions& o) {
  auto parts = split(v, ':');
  SimPackage p;
  if (parts.size() < 2 || parts.size() > 4 || parts[0].empty()) return false;
  p.name = parts[0];
  if (!parseNumber(parts[1], p.versionCode)) return false;
  if (parts.size() > 2) p.versionName = parts[2];
  if (parts.size() > 3) p.signer = parts[3];
  o.packages.push_back(p);
  return true;
}

bool parseListen(const std::string& v, SimOptions& o) {
  size_t colon = v.rfind(':');
  int64_t port = 0;
  if (colon == std::string::npos || !parseNumber(std::string_view(v).substr(colon + 1), port) ||
      port < 0 || port > 65535) {
    return false;
  }
  o.listenHost = v.substr(0, colon);
  o.port = static_cast<uint16_t>(port);
  return true;
}

// Applies one option with its value; false when it is unknown or its value is bad.
bool apply(const std::string& name, const std::string& v, SimOptions& o) {
  int64_t n = 0;
  if (name == "--listen") return parseListen(v, o);
  if (name == "--root")
    o.root = v;
  else if (name == "--model")
    o.identity.model = v;
  else if (name == "--serial")
    o.identity.serial = v;
  else if (name == "--sdk")
    o.identity.sdk = v;
  else if (name == "--release")
    o.identity.release = v;
  else if (name == "--eth0")
    o.identity.eth0Mac = v == "none" ? "" : v;
  else if (name == "--wlan0")
    o.identity.wlan0Mac = v == "none" ? "" : v;
  else if (name == "--package")
    return parsePackage(v, o);
  else if (name == "--auth")
    return parseAuth(v, o);
  else if (name == "--keys")
    o.trustedKeysFile = v;
  else if (name == "--rtt")
    return parseDuration(v, o.rtt);
  else if (name == "--banner")
    o.banner = v;
  else if (name == "--fault")
    return parseFault(v, o);
  else if (name == "--reboot-downtime")
    return parseDuration(v, o.rebootDowntime);
  else if (name == "--max-data") {
    if (!parseNumber(v, n) || n < 0 || n > 0xFFFFFFFFll) return false;
    o.maxData = static_cast<uint32_t>(n);
  } else if (name == "--max-connections") {
    if (!parseNumber(v, n) || n < 0 || n > 1'000'000) return false;
    o.maxConnections = static_cast<int>(n);
  } else if (name == "--drop-after-push") {
    if (!parseNumber(v, n)) return false;
    o.dropAfterPushBytes = n;
  } else if (name == "--fail-install") {
    size_t eq = v.find('=');
    if (eq == std::string::npos) return false;
    o.failInstall[v.substr(0, eq)] = v.substr(eq + 1);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions o;
  o.port = 30010;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (a == "--no-root") {
      o.identity.root = false;
      continue;
    }
    if (a == "--low-storage") {
      o.lowStorage = true;
      continue;
    }
    if (a == "--allow-once") {
      o.alwaysAllow = false;
      continue;
    }
    if (i + 1 >= argc || !apply(a, argv[i + 1], o)) {
      std::fprintf(stderr, "speaker-sim: bad option %s\n%s", a.c_str(), kUsage.data());
      return 2;
    }
    i++;
  }
  if (o.root.empty()) {
    std::fprintf(stderr, "speaker-sim: --root is required\n%s", kUsage.data());
    return 2;
  }

  // Signals are taken by sigwait below; every thread started afterwards keeps them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  tolvex::sim::SpeakerSim sim(o);
  if (auto st = sim.start(); !st) {
    std::fprintf(stderr, "speaker-sim: %s\n", st.error().message.c_str());
    return 1;
  }
  std::printf("speaker-sim listening on %s\n", sim.address().c_str());
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      int n = sim.approvePendingKeys();
      std::printf("speaker-sim allowed %d key(s)\n", n);
      std::fflush(stdout);
      continue;
    }
    break;
  }
  sim.stop();
  return 0;
}
