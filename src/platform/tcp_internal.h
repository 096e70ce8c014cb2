// What the platform files of TcpConn share (tcp_common.cc). Not for use outside src/platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::platform {

// The error texts that follow "<op> <address>: ".
inline constexpr std::string_view kClosedText = "use of closed connection";
inline constexpr std::string_view kTimeoutText = "i/o timeout";

struct HostPort {
  std::string host;  // as written; the caller parses it as dotted IPv4
  std::uint16_t port = 0;
};

// Splits "host:port" at its last colon; nullopt when the port is not a decimal number up to 65535.
std::optional<HostPort> splitAddress(std::string_view address);

}  // namespace tolvex::platform
