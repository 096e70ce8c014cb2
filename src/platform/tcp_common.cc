// The parts of TcpConn that are the same on every platform.
#include <charconv>

#include "platform/tcp.h"
#include "platform/tcp_internal.h"

namespace tolvex::platform {

std::optional<HostPort> splitAddress(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view portText = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(address.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

std::unique_ptr<TcpConn> TcpConn::adopt(std::uintptr_t sock, std::string address) {
  return std::unique_ptr<TcpConn>(new TcpConn(sock, std::move(address)));
}

void TcpConn::setDeadline(Clock::time_point t) { deadline_.store(t.time_since_epoch().count()); }

void TcpConn::clearDeadline() { deadline_.store(kNoDeadline); }

std::optional<TcpConn::Clock::time_point> TcpConn::deadline() const {
  auto d = deadline_.load();
  if (d == kNoDeadline) return std::nullopt;
  return Clock::time_point(Clock::duration(d));
}

Error TcpConn::opError(std::string_view op, std::string_view what) const {
  return failf("{} {}: {}", op, address_, what);
}

Status TcpConn::readFull(std::span<std::byte> buf) {
  while (!buf.empty()) {
    auto n = read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail(opError("read", "connection closed by peer"));
    buf = buf.subspan(*n);
  }
  return {};
}

}  // namespace tolvex::platform
