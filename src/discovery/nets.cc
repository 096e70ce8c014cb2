#include "discovery/nets.h"

#include <array>
#include <charconv>

namespace tolvex {

std::optional<std::array<unsigned char, 4>> ipv4Bytes(std::string_view text) {
  // An IPv4-mapped IPv6 address carries its IPv4 form after the last colon.
  for (std::string_view prefix : {"::ffff:", "::FFFF:", "0:0:0:0:0:ffff:", "0:0:0:0:0:FFFF:"}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  std::array<unsigned char, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    // One to three digits, no leading zeros (as Go's and inet_pton's strict parsers read it).
    if (n == 0 || n > 3 || (n > 1 && text[0] == '0')) return std::nullopt;
    unsigned v = 0;
    std::from_chars(text.data(), text.data() + n, v);
    if (v > 255) return std::nullopt;
    out[i] = static_cast<unsigned char>(v);
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

bool isPrivateV4(const std::array<unsigned char, 4>& ip) {
  if (ip[0] == 10) return true;
  if (ip[0] == 172 && (ip[1] & 0xF0) == 16) return true;
  return ip[0] == 192 && ip[1] == 168;
}

std::vector<lnet> selectNets(const std::vector<platform::InterfaceAddr>& addrs) {
  std::vector<lnet> out;
  for (const auto& a : addrs) {
    if (!a.up || a.loopback) continue;
    auto ip = ipv4Bytes(a.ip);
    if (!ip || !isPrivateV4(*ip)) continue;
    out.push_back(lnet{a.ip, a.name});
  }
  return out;
}

std::vector<lnet> localNets() {
  auto addrs = platform::interfaceAddrs();
  if (!addrs) return {};
  return selectNets(*addrs);
}

nlohmann::ordered_json netsJson(const std::vector<lnet>& nets) {
  if (nets.empty()) return nullptr;
  auto arr = nlohmann::ordered_json::array();
  for (const auto& n : nets) {
    nlohmann::ordered_json o;
    o["ip"] = n.IP;
    o["name"] = n.Name;
    arr.push_back(std::move(o));
  }
  return arr;
}

}  // namespace tolvex
