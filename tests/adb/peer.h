// A scripted ADB peer on loopback for the protocol cases a real device never produces (exact
// header bytes, malformed sizes, hostile amounts of data). It accepts one connection and runs
// a script on its own thread; the script talks raw ADB messages.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adb/connection.h"

namespace tolvex::adb::testing {

struct RawMsg {
  std::uint32_t cmd = 0, arg0 = 0, arg1 = 0, len = 0, checksum = 0, magic = 0;
  std::string data;
};

inline void putLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

inline std::uint32_t le32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// A header with the given length field and a correct checksum and magic for `data`.
inline std::string header(std::uint32_t cmd, std::uint32_t arg0, std::uint32_t arg1,
                          std::uint32_t len, std::string_view data = {}) {
  std::uint32_t sum = 0;
  for (unsigned char c : data) sum += c;
  std::string h;
  putLe32(h, cmd);
  putLe32(h, arg0);
  putLe32(h, arg1);
  putLe32(h, len);
  putLe32(h, sum);
  putLe32(h, cmd ^ 0xFFFFFFFFu);
  return h;
}

// The peer's side of the one accepted connection. Every read gives up after 10 s so that a
// broken client cannot hang a test.
class PeerConn {
 public:
  explicit PeerConn(int fd) : fd_(fd) {
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool readExact(std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  // One message, header fields as sent. False when the connection ended or stayed silent.
  bool readMsg(RawMsg& m) {
    std::string h;
    if (!readExact(h, kHeaderSize)) return false;
    m.cmd = le32(&h[0]);
    m.arg0 = le32(&h[4]);
    m.arg1 = le32(&h[8]);
    m.len = le32(&h[12]);
    m.checksum = le32(&h[16]);
    m.magic = le32(&h[20]);
    return readExact(m.data, m.len);
  }

  // Reads messages until one has command `cmd`; false if the connection ends first.
  bool readUntil(std::uint32_t cmd, RawMsg& m) {
    while (readMsg(m)) {
      if (m.cmd == cmd) return true;
    }
    return false;
  }

  void sendRaw(std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  }

  void send(std::uint32_t cmd, std::uint32_t arg0, std::uint32_t arg1, std::string_view data = {}) {
    sendRaw(header(cmd, arg0, arg1, static_cast<std::uint32_t>(data.size()), data));
    sendRaw(data);
  }

  // Answers the host's CNXN with one of its own (no authentication).
  bool acceptCnxn(std::uint32_t maxData = 4096, std::string_view banner = "device::peer\0") {
    RawMsg m;
    if (!readMsg(m) || m.cmd != kCNXN) return false;
    send(kCNXN, kProtocolVersion, maxData, banner);
    return true;
  }

  // Waits for the host to close the connection (or 10 s).
  void waitForClose() {
    char buf[4096];
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }

  void close() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(PeerConn&)> script) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listenFd_, 4);
    timeval tv{10, 0};  // give up on a client that never comes
    setsockopt(listenFd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof sa;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      PeerConn conn(fd);
      script(conn);
      ::close(fd);
    });
  }

  ~ScriptedPeer() { join(); }

  // Waits for the script to end.
  void join() {
    if (!thread_.joinable()) return;
    thread_.join();
    ::close(listenFd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

inline std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

}  // namespace tolvex::adb::testing
