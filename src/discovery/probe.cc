#include "discovery/probe.h"

#include <charconv>
#include <optional>
#include <regex>

#include "base/scope.h"
#include "base/text.h"
#include "platform/tcp.h"

namespace tolvex {
namespace {

const char* const kIdentityCommand =
    "getprop ro.product.model; getprop ro.serialno; getprop ro.build.version.sdk; id; cat "
    "/sys/class/net/eth0/address /sys/class/net/wlan0/address 2>/dev/null";

const std::regex& macRe() {
  static const std::regex re("^([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}$");
  return re;
}

std::vector<std::string_view> splitLines(std::string_view out) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(out.substr(pos));
      return lines;
    }
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

int64_t parseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The port of an add-by-IP target: 0 when the text is not a decimal number (none given, so the
// ADB ports are tried), the number when it is one from 1 to 65535, nullopt for any other number
// (also one too long for 64 bits): that is no port at all.
std::optional<int> addPort(std::string_view text) {
  if (text.empty()) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  bool tooLong = ec == std::errc::result_out_of_range;
  if (p != text.data() + text.size() || (ec != std::errc() && !tooLong)) return 0;
  if (tooLong || v < 1 || v > 65535) return std::nullopt;
  return static_cast<int>(v);
}

// The package dump from the "Package [pkg]" header to its end; nullopt when there is no header.
std::optional<std::string_view> packageSection(std::string_view dump, std::string_view pkg) {
  size_t at = dump.find("Package [" + std::string(pkg) + "]");
  if (at == std::string_view::npos) return std::nullopt;
  return dump.substr(at);
}

// The first run of non-blank characters after the first "versionName=" of `section`.
std::string versionNameIn(std::string_view section) {
  constexpr std::string_view kKey = "versionName=";
  size_t v = section.find(kKey);
  if (v == std::string_view::npos) return "";
  size_t b = section.find_first_not_of(kSpaceChars, v + kKey.size());
  if (b == std::string_view::npos) return "";
  size_t e = section.find_first_of(kSpaceChars, b);
  return std::string(section.substr(b, e - b));  // e - b reaches the end when e is npos
}

// The number of the first "versionCode=" of `section` that a digit follows; -1 when there is
// none, or when its number is longer than a version code can be. Reads the text once, without
// a regular expression: a speaker's output may be anything.
int64_t versionCodeIn(std::string_view section) {
  constexpr std::string_view kKey = "versionCode=";
  constexpr size_t kMaxDigits = 10;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t at = section.find(kKey); at != std::string_view::npos;
       at = section.find(kKey, at + 1)) {
    std::string_view rest = section.substr(at + kKey.size());
    size_t n = 0;
    while (n < rest.size() && n <= kMaxDigits && isDigit(rest[n])) ++n;
    if (n == 0) continue;
    if (n > kMaxDigits) return -1;
    int64_t v = 0;
    std::from_chars(rest.data(), rest.data() + n, v);
    return v;
  }
  return -1;
}

}  // namespace

int64_t packageVersionCode(std::string_view dump, std::string_view package) {
  auto section = packageSection(dump, package);
  if (!section) return -1;
  return versionCodeIn(*section);
}

std::string shellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
      continue;
    }
    out += c;
  }
  out += '\'';
  return out;
}

Result<std::shared_ptr<adb::Adb>> connectSpeaker(adb::HostKeys& keys, Speaker& sp,
                                                 std::chrono::milliseconds authWait,
                                                 std::chrono::milliseconds dial,
                                                 adb::Timings timings) {
  auto key = adb::loadKey(keys);
  if (!key) return fail(key.error());
  int64_t port = sp.update([](SpeakerFields& s) { return s.Port; });
  return adb::adbConnect(sp.ip() + ":" + std::to_string(port), *key, dial, authWait, timings);
}

Status readInfo(adb::Adb& a, Speaker& sp) {
  auto out = a.Shell(kIdentityCommand, kMaxIdentityOutput);
  if (!out) return fail(out.error());
  auto lines = splitLines(*out);
  auto line = [&](size_t i) { return i < lines.size() ? trimSpace(lines[i]) : std::string_view(); };
  std::string model(cutUtf8(line(0), kMaxIdentityField));
  std::string serial(cutUtf8(line(1), kMaxIdentityField));
  int64_t sdk = parseDecimal(line(2));
  bool root = line(3).find("uid=0") != std::string_view::npos;
  std::string mac;
  for (size_t i = 4; i < lines.size(); ++i) {
    std::string l(line(i));
    if (std::regex_match(l, macRe()) && !l.starts_with("00:00:00")) {
      mac = l;
      break;
    }
  }
  std::string appVer;
  if (auto dump = a.Shell("dumpsys package " + std::string(kSpeakerAppPackage))) {
    if (auto section = packageSection(*dump, kSpeakerAppPackage)) {
      appVer = cutUtf8(versionNameIn(*section), kMaxIdentityField);
    }
  }
  sp.set([&](SpeakerFields& s) {
    s.Model = model;
    s.Serial = serial;
    s.SDK = sdk;
    s.Root = root;
    s.Mac = mac;
    s.AppVer = appVer;
  });
  return {};
}

Result<int64_t> installedVersion(adb::Adb& a, std::string_view package) {
  auto out = a.Shell("dumpsys package " + shellQuote(package));
  if (!out) return fail(out.error());
  return packageVersionCode(*out, package);
}

bool probeOpen(const std::string& ip, int port, std::chrono::milliseconds timeout) {
  auto conn = platform::TcpConn::dial(ip + ":" + std::to_string(port), timeout);
  if (!conn) return false;
  (*conn)->close();
  return true;
}

void probe(Discovery& d, const std::string& ip, int port) {
  Registry& registry = d.ctx.registry;
  ProbeClaim claim = registry.claimForProbe(ip, port, d.ctx.now());
  if (!claim.speaker) return;  // an install runs: the probe leaves the record alone
  Speaker& sp = *claim.speaker;
  auto conn =
      connectSpeaker(d.ctx.keys, sp, d.timings.probeAuthWait, d.timings.dial, d.ctx.adbTimings);
  // Each outcome is written only when the record is still as the probe found it: an install
  // that began (and perhaps ended) meanwhile owns the State.
  if (!conn) {
    bool authWait = conn.error().isAuthWait();
    sp.set([&](SpeakerFields& s) {
      if (claim.stillHolds(s)) s.State = authWait ? SpeakerState::auth : SpeakerState::errorProbe;
    });
    return;
  }
  auto a = *conn;
  ScopeExit closer([&a] { a->Close(); });

  if (!readInfo(*a, sp)) {
    sp.set([&](SpeakerFields& s) {
      if (claim.stillHolds(s)) s.State = SpeakerState::errorProbe;
    });
    return;
  }
  auto pack = readPack(d.ctx.pack).pack;
  std::string model = registry.copy(sp).Model;
  bool supported = !pack || pack->supports(model);
  int64_t upgrades = 0;
  if (pack) {
    for (const auto& apk : pack->Apks) {
      auto have = installedVersion(*a, apk.Pkg);
      if (have && *have < apk.VC) ++upgrades;
    }
  }
  const Coded<SpeakerState>& previous = claim.previous;
  sp.set([&](SpeakerFields& s) {
    if (!claim.stillHolds(s)) return;
    s.Supp = supported;
    s.Upgrades = upgrades;
    if (previous == SpeakerState::done && upgrades == 0) {
      s.State = SpeakerState::done;
    } else if (previous == SpeakerState::fail) {
      s.State = SpeakerState::fail;
    } else {
      s.State = SpeakerState::found;
    }
  });
}

Result<AddTarget> parseAddTarget(std::string_view raw) {
  std::string_view text = trimSpace(raw);
  std::string_view host = text;
  std::string_view portText;
  // host:port, with an IPv6 host in square brackets.
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':' &&
        text.find(':', close + 2) == std::string_view::npos) {
      host = text.substr(1, close - 1);
      portText = text.substr(close + 2);
    }
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos &&
                                            text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  AddTarget t;
  auto port = addPort(portText);
  if (!port) return fail("bad ip");
  t.port = *port;
  auto ip = ipv4Bytes(host);
  if (!ip) return fail("bad ip");
  // Registry keys are dotted IPv4 texts, also when the address came in its IPv4-mapped form.
  t.host = fmt::format("{}.{}.{}.{}", (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]);
  return t;
}

void addSpeaker(Discovery& d, const AddTarget& target) {
  std::vector<int> ports;
  if (target.port > 0) {
    ports.push_back(target.port);
  } else {
    ports.assign(adbPorts.begin(), adbPorts.end());
  }
  for (int port : ports) {
    if (probeOpen(target.host, port, d.timings.addOpen)) {
      probe(d, target.host, port);
      return;
    }
  }
  // Filled in before it is stored. A "busy" record stays as it is: replacing it would hide the
  // running install and let a second one start.
  auto fresh = d.ctx.registry.make(target.host, adbPorts[0]);
  int64_t now = d.ctx.now();
  fresh->update([now](SpeakerFields& s) {
    s.State = SpeakerState::closed;
    s.Seen = now;
  });
  d.ctx.registry.replaceUnlessBusy(std::move(fresh));
}

}  // namespace tolvex
