// The PC's own private IPv4 addresses, the networks a sweep covers.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"

namespace tolvex {

// One local network address: an IPv4 address of an interface and that interface's name.
struct lnet {
  std::string IP;    // "ip": dotted IPv4
  std::string Name;  // "name": the interface name as the system reports it
};

// The private IPv4 addresses of interfaces that are up and not loopback, in the system's order.
// A failed interface listing gives an empty list. Enumerates anew on every call; thread-safe.
std::vector<lnet> localNets();

// The same selection over a given interface list (the system's, or a test's).
std::vector<lnet> selectNets(const std::vector<platform::InterfaceAddr>& addrs);

// The four bytes of a dotted IPv4 text, or of an IPv4-mapped IPv6 text ("::ffff:1.2.3.4").
// nullopt for anything else.
std::optional<std::array<unsigned char, 4>> ipv4Bytes(std::string_view text);

// True for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool isPrivateV4(const std::array<unsigned char, 4>& ip);

// The "nets" member of the state document: an array of {"ip","name"}, or null when empty.
nlohmann::ordered_json netsJson(const std::vector<lnet>& nets);

}  // namespace tolvex
