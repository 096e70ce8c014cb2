// link-emu: relays TCP connections over an emulated link until SIGINT or SIGTERM. SIGUSR1 prints
// the counters. Options are listed in README.md and by --help.
#include <signal.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "link-emu/link_emu.h"

namespace {

using tolvex::link::LinkEmu;
using tolvex::link::LinkOptions;
using tolvex::link::Route;
using tolvex::link::Sharing;

constexpr std::string_view kUsage = R"(usage: link-emu --route LISTEN=TARGET [--route ...] [options]
  --route HOST:PORT=HOST:PORT  listen on the first address and relay every connection to the
                               second (repeatable; listen port 0 picks a free one)
  --delay DURATION             one-way delay of each direction (default 0)
  --rate RATE                  rate of each direction (default 0: no limit)
  --back-delay DURATION        delay from the target back to the side that connected
  --back-rate RATE             rate from the target back to the side that connected
  --per-connection             every connection has a link of its own (default: one shared link)
  --buffer BYTES               bytes one direction of one connection may hold
  --socket-buffer BYTES        SO_SNDBUF and SO_RCVBUF of the relay's sockets
DURATION is a number with "us", "ms" or "s" (a bare number is milliseconds).
RATE is bytes per second, with "k", "M" or "G" (times 1000), or bits per second with "kbit",
"Mbit" or "Gbit": 40 Mbit/s is "40Mbit" or "5M".
SIGUSR1 prints the counters; SIGINT or SIGTERM stops.
)";

bool parseDecimal(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0 && std::isfinite(out);
}

// Strips `suffix` from the end of `s` when it is there.
bool strip(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

bool parseDuration(std::string_view s, std::chrono::microseconds& out) {
  double factor = 1000;
  if (strip(s, "us")) {
    factor = 1;
  } else if (strip(s, "ms")) {
    factor = 1000;
  } else if (strip(s, "s")) {
    factor = 1e6;
  }
  double n = 0;
  if (!parseDecimal(s, n)) return false;
  out = std::chrono::microseconds(std::llround(n * factor));
  return true;
}

bool parseRate(std::string_view s, int64_t& out) {
  double factor = 1;
  if (strip(s, "bit")) factor = 1.0 / 8;
  if (strip(s, "k") || strip(s, "K")) {
    factor *= 1e3;
  } else if (strip(s, "M")) {
    factor *= 1e6;
  } else if (strip(s, "G")) {
    factor *= 1e9;
  }
  double n = 0;
  if (!parseDecimal(s, n)) return false;
  out = std::llround(n * factor);
  return true;
}

bool parseBytes(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

bool parseAddress(std::string_view s, std::string& host, uint16_t& port) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  int64_t n = 0;
  if (!parseBytes(s.substr(colon + 1), n) || n > 65535) return false;
  host = std::string(s.substr(0, colon));
  port = static_cast<uint16_t>(n);
  return true;
}

bool parseRoute(std::string_view s, std::vector<Route>& routes) {
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) return false;
  Route r;
  if (!parseAddress(s.substr(0, eq), r.listenHost, r.listenPort) ||
      !parseAddress(s.substr(eq + 1), r.targetHost, r.targetPort) || r.targetPort == 0) {
    return false;
  }
  routes.push_back(r);
  return true;
}

struct Args {
  LinkOptions link;
  std::vector<Route> routes;
  std::optional<std::chrono::microseconds> backDelay;
  std::optional<int64_t> backRate;
};

// Applies one option with its value; false when it is unknown or its value is bad.
bool apply(std::string_view name, std::string_view v, Args& a) {
  if (name == "--route") return parseRoute(v, a.routes);
  if (name == "--delay") return parseDuration(v, a.link.delay);
  if (name == "--rate") return parseRate(v, a.link.rate);
  if (name == "--back-delay") return parseDuration(v, a.backDelay.emplace());
  if (name == "--back-rate") return parseRate(v, a.backRate.emplace());
  if (name == "--buffer") return parseBytes(v, a.link.bufferBytes) && a.link.bufferBytes > 0;
  if (name == "--socket-buffer") {
    int64_t n = 0;
    if (!parseBytes(v, n) || n > (1 << 30)) return false;
    a.link.socketBuffer = static_cast<int>(n);
    return true;
  }
  return false;
}

void printCounters(const LinkEmu& emu) {
  auto s = emu.stats();
  std::printf(
      "link-emu: %lld connection(s), %lld open, %lld bytes forward, %lld bytes back, "
      "%lld reset(s)\n",
      static_cast<long long>(s.accepted), static_cast<long long>(s.open),
      static_cast<long long>(s.forwardBytes), static_cast<long long>(s.backBytes),
      static_cast<long long>(s.resets));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (arg == "--per-connection") {
      a.link.sharing = Sharing::perConnection;
      continue;
    }
    if (i + 1 >= argc || !apply(arg, argv[i + 1], a)) {
      std::fprintf(stderr, "link-emu: bad option %s\n%s", argv[i], kUsage.data());
      return 2;
    }
    i++;
  }
  if (a.routes.empty()) {
    std::fprintf(stderr, "link-emu: --route is required\n%s", kUsage.data());
    return 2;
  }
  if (a.backDelay || a.backRate) {
    a.link.back = tolvex::link::Direction{a.backDelay.value_or(a.link.delay),
                                          a.backRate.value_or(a.link.rate)};
  }

  // Signals are taken by sigwait below; the loop thread started afterwards keeps them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  LinkEmu emu(a.link);
  for (const Route& r : a.routes) {
    auto port = emu.addRoute(r);
    if (!port) {
      std::fprintf(stderr, "link-emu: %s\n", port.error().message.c_str());
      return 1;
    }
    std::printf("link-emu listening on %s:%u for %s:%u\n", r.listenHost.c_str(), *port,
                r.targetHost.c_str(), r.targetPort);
  }
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    printCounters(emu);
  }
  emu.stop();
  printCounters(emu);
  return 0;
}
