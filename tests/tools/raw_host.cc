#include "tools/raw_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tolvex::testing {

uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

void putLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

HostKey::HostKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) throw std::runtime_error("RSA key generation failed");
  key_.reset(k, EVP_PKEY_free);
}

std::string HostKey::sign(std::string_view token) const {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY_sign_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1());
  size_t len = 0;
  auto tbs = reinterpret_cast<const unsigned char*>(token.data());
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, tbs, token.size()) <= 0) return {};
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, tbs,
                    token.size()) <= 0) {
    return {};
  }
  sig.resize(len);
  return sig;
}

std::string HostKey::publicKeyText(std::string_view label) const {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &e);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* r32 = BN_new();
  BIGNUM* n0inv = BN_new();
  BIGNUM* rr = BN_new();
  BN_set_bit(r32, 32);
  BN_mod_inverse(n0inv, n, r32, ctx);  // N^-1 mod 2^32
  BN_sub(n0inv, r32, n0inv);           // -N^-1 mod 2^32
  BN_set_bit(rr, 4096);
  BN_mod(rr, rr, n, ctx);

  std::string rec;
  putLe32(rec, 64);
  putLe32(rec, static_cast<uint32_t>(BN_get_word(n0inv)));
  std::string buf(256, '\0');
  BN_bn2lebinpad(n, reinterpret_cast<unsigned char*>(buf.data()), 256);
  rec += buf;
  BN_bn2lebinpad(rr, reinterpret_cast<unsigned char*>(buf.data()), 256);
  rec += buf;
  putLe32(rec, static_cast<uint32_t>(BN_get_word(e)));
  BN_free(n);
  BN_free(e);
  BN_free(r32);
  BN_free(n0inv);
  BN_free(rr);
  BN_CTX_free(ctx);

  std::string b64(4 * ((rec.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(rec.data()),
                            static_cast<int>(rec.size()));
  b64.resize(static_cast<size_t>(len));
  std::string text = b64 + " " + std::string(label);
  text.push_back('\0');
  return text;
}

bool RawHost::connect(uint16_t port, int receiveBuffer) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

RawHost::~RawHost() {
  if (fd >= 0) ::close(fd);
}

bool RawHost::sendRaw(std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawHost::send(uint32_t cmd, uint32_t arg0, uint32_t arg1, std::string_view data) {
  uint32_t sum = 0;
  for (unsigned char c : data) sum += c;
  std::string buf;
  for (uint32_t v : {cmd, arg0, arg1, static_cast<uint32_t>(data.size()), sum, ~cmd}) {
    putLe32(buf, v);
  }
  buf.append(data);
  return sendRaw(buf);
}

RawHost::Read RawHost::read(RawMsg& m, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto readFull = [&](char* p, size_t n) -> Read {
    while (n > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      struct pollfd pf = {fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) == 0) {
        return Read::timeout;
      }
      ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return Read::closed;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return Read::ok;
  };
  char h[24];
  if (Read r = readFull(h, sizeof h); r != Read::ok) return r;
  m.cmd = le32(h);
  m.arg0 = le32(h + 4);
  m.arg1 = le32(h + 8);
  m.length = le32(h + 12);
  m.check = le32(h + 16);
  m.magic = le32(h + 20);
  m.data.clear();
  if (m.length > (1u << 20)) return Read::ok;  // the caller looks at `length`
  m.data.assign(m.length, '\0');
  return readFull(m.data.data(), m.length);
}

std::optional<RawMsg> RawHost::hello(uint32_t version, uint32_t limit) {
  std::string banner = "host::";
  banner.push_back('\0');
  if (!send(kCnxn, version, limit, banner)) return std::nullopt;
  RawMsg m;
  if (read(m) != Read::ok) return std::nullopt;
  if (m.cmd == kCnxn) maxData = m.arg1;
  return m;
}

std::optional<RawMsg> RawHost::handshake(const HostKey* key, std::chrono::milliseconds approval) {
  auto m = hello();
  if (!m) return std::nullopt;
  bool signed_ = false;
  for (int i = 0; i < 6 && m; i++) {
    if (m->cmd == kCnxn) return m;
    if (m->cmd != kAuth || m->arg0 != 1 || !key) return std::nullopt;
    if (!signed_) {
      send(kAuth, 2, 0, key->sign(m->data));
      signed_ = true;
    } else {
      send(kAuth, 3, 0, key->publicKeyText());
    }
    RawMsg next;
    if (read(next, signed_ ? approval : std::chrono::seconds(10)) != Read::ok) return std::nullopt;
    if (next.cmd == kCnxn) maxData = next.arg1;
    m = next;
  }
  return m && m->cmd == kCnxn ? m : std::nullopt;
}

std::optional<RawMsg> RawHost::open(std::string_view service, uint32_t localId) {
  std::string payload(service);
  payload.push_back('\0');
  if (!send(kOpen, localId, 0, payload)) return std::nullopt;
  RawMsg m;
  while (read(m) == Read::ok) {
    if (m.arg1 == localId && (m.cmd == kOkay || m.cmd == kClse)) return m;
  }
  return std::nullopt;
}

std::optional<std::string> RawHost::shell(std::string_view command) {
  uint32_t id = nextId++;
  auto m = open("shell:" + std::string(command), id);
  if (!m || m->cmd != kOkay) return std::nullopt;
  uint32_t remote = m->arg0;
  std::string out;
  RawMsg r;
  while (read(r) == Read::ok) {
    if (r.arg1 != id) continue;
    if (r.cmd == kWrte) {
      out += r.data;
      send(kOkay, id, remote);
    } else if (r.cmd == kClse) {
      send(kClse, id, remote);
      return out;
    }
  }
  return std::nullopt;
}

bool RawHost::write(uint32_t local, uint32_t remote, std::string_view data, std::string& incoming) {
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), maxData);
    if (!send(kWrte, local, remote, data.substr(0, n))) return false;
    data.remove_prefix(n);
    for (;;) {
      RawMsg m;
      if (read(m) != Read::ok) return false;
      if (m.arg1 != local) continue;
      if (m.cmd == kOkay) break;
      if (m.cmd == kClse) return false;
      if (m.cmd == kWrte) {
        incoming += m.data;
        send(kOkay, local, remote);
      }
    }
  }
  return true;
}

bool RawHost::readAtLeast(uint32_t local, uint32_t remote, size_t n, std::string& incoming) {
  while (incoming.size() < n) {
    RawMsg m;
    if (read(m) != Read::ok) return false;
    if (m.arg1 != local) continue;
    if (m.cmd == kClse) return false;
    if (m.cmd == kWrte) {
      incoming += m.data;
      send(kOkay, local, remote);
    }
  }
  return true;
}

std::optional<std::string> RawHost::push(const std::string& path, uint32_t mode,
                                         std::string_view content) {
  uint32_t id = nextId++;
  auto m = open("sync:", id);
  if (!m || m->cmd != kOkay) return std::nullopt;
  uint32_t remote = m->arg0;
  std::string req = path + "," + std::to_string(mode);
  std::string frames = "SEND";
  putLe32(frames, static_cast<uint32_t>(req.size()));
  frames += req;
  for (size_t off = 0; off < content.size(); off += 65536) {
    std::string_view piece = content.substr(off, 65536);
    frames += "DATA";
    putLe32(frames, static_cast<uint32_t>(piece.size()));
    frames += piece;
  }
  frames += "DONE";
  putLe32(frames, 1700000000);
  std::string answer;
  if (!write(id, remote, frames, answer))
    return answer.empty() ? std::nullopt : std::optional(answer);
  if (!readAtLeast(id, remote, 8, answer))
    return answer.empty() ? std::nullopt : std::optional(answer);
  std::string quit = "QUIT";
  putLe32(quit, 0);
  std::string ignored;
  write(id, remote, quit, ignored);
  return answer;
}

}  // namespace tolvex::testing
