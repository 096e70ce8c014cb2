#include "adb/connection.h"

#include <algorithm>
#include <cstring>

namespace tolvex::adb {

namespace {

using Clock = platform::TcpConn::Clock;

void putLe32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}

std::uint32_t getLe32(const std::byte* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

// "host::" and a NUL.
constexpr std::byte kHostBanner[] = {std::byte{'h'}, std::byte{'o'}, std::byte{'s'}, std::byte{'t'},
                                     std::byte{':'}, std::byte{':'}, std::byte{0}};

}  // namespace

Adb::Adb(std::unique_ptr<platform::TcpConn> conn, Timings t) : c(std::move(conn)), timings(t) {}

void Adb::Close() { c->close(); }

Status Adb::send(std::uint32_t cmd, std::uint32_t arg0, std::uint32_t arg1,
                 std::span<const std::byte> payload) {
  std::uint32_t sum = 0;
  for (std::byte b : payload) sum += std::to_integer<std::uint32_t>(b);
  std::vector<std::byte> buf(kHeaderSize + payload.size());
  putLe32(&buf[0], cmd);
  putLe32(&buf[4], arg0);
  putLe32(&buf[8], arg1);
  putLe32(&buf[12], static_cast<std::uint32_t>(payload.size()));
  putLe32(&buf[16], sum);
  putLe32(&buf[20], cmd ^ 0xFFFFFFFFu);
  if (!payload.empty()) std::memcpy(&buf[kHeaderSize], payload.data(), payload.size());
  return c->write(buf);
}

Result<msg> Adb::read() {
  std::byte header[kHeaderSize];
  if (auto r = c->readFull(header); !r) return std::unexpected(r.error());
  msg m;
  m.cmd = getLe32(&header[0]);
  m.arg0 = getLe32(&header[4]);
  m.arg1 = getLe32(&header[8]);
  std::uint32_t len = getLe32(&header[12]);
  if (len > kMaxPayload) return fail("bad packet");
  m.data.resize(len);
  if (len == 0) return m;
  if (auto r = c->readFull(m.data); !r) return std::unexpected(r.error());
  return m;
}

Status Adb::handshake(const RsaKey& key, std::chrono::milliseconds authWait, KeyOffer offer) {
  if (auto r = send(kCNXN, kProtocolVersion, kHostMaxData, kHostBanner); !r) return r;
  bool signatureSent = false;
  bool keySent = false;
  for (int i = 0; i < kHandshakeMessages; ++i) {
    auto m = read();
    if (!m) {
      if (keySent) return fail(errAuthWait());
      return std::unexpected(m.error());
    }
    if (m->cmd == kCNXN) {
      maxData = std::clamp<std::size_t>(m->arg1, kMinSendLimit, kMaxSendLimit);
      Banner.assign(reinterpret_cast<const char*>(m->data.data()), m->data.size());
      return {};
    }
    if (m->cmd != kAUTH || m->arg0 != kAuthToken) continue;
    if (!signatureSent) {
      auto sig = signToken(key, m->data);
      if (!sig) return std::unexpected(sig.error());
      if (auto r = send(kAUTH, kAuthSignature, 0, *sig); !r) return r;
      signatureSent = true;
      continue;
    }
    if (offer == KeyOffer::never) return fail("signature refused");
    if (!keySent) {
      if (auto r = send(kAUTH, kAuthPublicKey, 0, adbPublicKey(key)); !r) return r;
      c->setDeadline(Clock::now() + authWait);
      keySent = true;
      continue;
    }
    return fail("auth_rejected");
  }
  return fail("handshake_failed");
}

Result<std::shared_ptr<Adb>> adbConnect(std::string_view address, const RsaKey& key,
                                        std::chrono::milliseconds dialTimeout,
                                        std::chrono::milliseconds authWait, Timings timings,
                                        KeyOffer offer) {
  auto conn = platform::TcpConn::dial(address, dialTimeout);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = (*conn)->setNoDelay(true); !r) return std::unexpected(r.error());
  auto a = std::make_shared<Adb>(std::move(*conn), timings);
  a->c->setDeadline(Clock::now() + dialTimeout);
  if (auto r = a->handshake(key, authWait, offer); !r) {
    a->Close();
    return std::unexpected(r.error());
  }
  a->c->clearDeadline();
  return a;
}

}  // namespace tolvex::adb
