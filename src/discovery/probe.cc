#include "discovery/probe.h"

#include <algorithm>
#include <charconv>
#include <regex>

#include "platform/tcp.h"
#include "speakers/text.h"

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

// The first run of non-blank characters after `key`, searched from the "Package [pkg]" header.
std::string versionNameIn(std::string_view dump, std::string_view pkg) {
  std::string header = "Package [" + std::string(pkg) + "]";
  size_t at = dump.find(header);
  if (at == std::string_view::npos) return "";
  size_t v = dump.find("versionName=", at);
  if (v == std::string_view::npos) return "";
  size_t b = v + std::string_view("versionName=").size();
  b = dump.find_first_not_of(kSpaceChars, b);
  if (b == std::string_view::npos) return "";
  size_t e = dump.find_first_of(kSpaceChars, b);
  return std::string(dump.substr(b, e - b));  // e - b reaches the end when e is npos
}

}  // namespace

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

Result<std::shared_ptr<adb::Adb>> connectSpeaker(adb::HostKeys& keys,
                                                 const std::filesystem::path& dataDir, Speaker& sp,
                                                 std::chrono::milliseconds authWait,
                                                 std::chrono::milliseconds dial,
                                                 adb::Timings timings) {
  auto key = adb::loadKey(keys, dataDir);
  if (!key) return fail(key.error());
  std::string address;
  {
    std::lock_guard lock(sp.registry->speakersMu);
    address = sp.IP + ":" + std::to_string(sp.Port);
  }
  return adb::adbConnect(address, *key, dial, authWait, timings);
}

Status readInfo(adb::Adb& a, Speaker& sp) {
  auto out = a.Shell(kIdentityCommand);
  if (!out) return fail(out.error());
  auto lines = splitLines(*out);
  auto line = [&](size_t i) { return i < lines.size() ? trimSpace(lines[i]) : std::string_view(); };
  std::string model(line(0)), serial(line(1));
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
    appVer = versionNameIn(*dump, kSpeakerAppPackage);
  }
  sp.set([&](Speaker& s) {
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
  size_t at = out->find("Package [" + std::string(package) + "]");
  if (at == std::string::npos) return -1;
  static const std::regex re("versionCode=([0-9]+)");
  std::smatch m;
  std::string rest = out->substr(at);
  if (!std::regex_search(rest, m, re)) return -1;
  int64_t v = 0;
  auto s = m[1].str();
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return -1;
  return v;
}

bool probeOpen(const std::string& ip, int port, std::chrono::milliseconds timeout) {
  auto conn = platform::TcpConn::dial(ip + ":" + std::to_string(port), timeout);
  if (!conn) return false;
  (*conn)->close();
  return true;
}

void probe(Discovery& d, const std::string& ip, int port) {
  std::shared_ptr<Speaker> sp;
  std::string previous;
  {
    std::lock_guard lock(d.registry.speakersMu);
    auto& slot = d.registry.speakers[ip];
    if (!slot) slot = d.registry.make(ip, port);
    sp = slot;
    if (sp->State == "busy") return;
    sp->Port = port;
    sp->Seen = d.now();
    previous = sp->State;
  }
  auto conn =
      connectSpeaker(d.keys, d.dataDir, *sp, d.timings.probeAuthWait, d.timings.dial, d.adbTimings);
  if (!conn) {
    bool authWait = conn.error().isAuthWait();
    sp->set([&](Speaker& s) {
      if (s.State == "busy") return;
      s.State = authWait ? "auth" : "error_probe";
    });
    return;
  }
  auto a = *conn;
  struct Closer {
    adb::Adb& a;
    ~Closer() { a.Close(); }
  } closer{*a};

  if (!readInfo(*a, *sp)) {
    sp->set([&](Speaker& s) {
      if (s.State != "busy") s.State = "error_probe";
    });
    return;
  }
  auto pack = readPack(d.pack).pack;
  std::string model;
  {
    std::lock_guard lock(d.registry.speakersMu);
    model = sp->Model;
  }
  bool supported = !pack || pack->Models.empty() ||
                   std::find(pack->Models.begin(), pack->Models.end(), model) != pack->Models.end();
  int64_t upgrades = 0;
  if (pack) {
    for (const auto& apk : pack->Apks) {
      auto have = installedVersion(*a, apk.Pkg);
      if (have && *have < apk.VC) ++upgrades;
    }
  }
  sp->set([&](Speaker& s) {
    if (s.State == "busy") return;
    s.Supp = supported;
    s.Upgrades = upgrades;
    if (previous == "done" && upgrades == 0) {
      s.State = "done";
    } else if (previous == "fail") {
      s.State = "fail";
    } else {
      s.State = "found";
    }
  });
}

Result<AddTarget> parseAddTarget(std::string_view raw) {
  std::string_view text = trimSpace(raw);
  AddTarget t;
  std::string_view host = text;
  // host:port, with an IPv6 host in square brackets.
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':' &&
        text.find(':', close + 2) == std::string_view::npos) {
      host = text.substr(1, close - 1);
      t.port = static_cast<int>(parseDecimal(text.substr(close + 2)));
    }
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos &&
                                            text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    t.port = static_cast<int>(parseDecimal(text.substr(colon + 1)));
  }
  if (t.port < 0 || t.port > 65535) t.port = 0;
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
  auto fresh = d.registry.make(target.host, adbPorts[0]);
  fresh->State = "closed";
  fresh->Seen = d.now();
  std::lock_guard lock(d.registry.speakersMu);
  d.registry.speakers[target.host] = fresh;
}

}  // namespace tolvex
