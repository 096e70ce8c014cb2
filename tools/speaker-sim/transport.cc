// The simulated daemon's connections: the listener, one reader per connection, and the
// framing of messages in both directions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "speaker-sim/daemon.h"

namespace tolvex::sim {

bool SpeakerSim::Impl::sendRaw(Conn& c, std::string_view bytes) {
  while (!bytes.empty() && !c.dead) {
    ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      kill(c);
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return !c.dead;
}

bool SpeakerSim::Impl::send(Conn& c, uint32_t cmd, uint32_t arg0, uint32_t arg1,
                            std::string_view data, bool corrupt) {
  uint32_t sum = checksum(data), magic = cmd ^ 0xFFFFFFFFu;
  if (corrupt) {
    sum += 1;
    magic ^= 0x00010000u;
  }
  std::string buf = header(cmd, arg0, arg1, static_cast<uint32_t>(data.size()), sum, magic);
  buf.append(data);
  return sendRaw(c, buf);
}

void SpeakerSim::Impl::kill(Conn& c) {
  if (c.dead) return;
  c.dead = true;
  c.hangUp();
  for (auto& [id, s] : c.streams) {
    s->closed = true;
    s->cancel();
  }
  c.cv.notify_all();
}

bool SpeakerSim::Impl::readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool SpeakerSim::Impl::readMsg(Conn& c, Msg& m) {
  char h[24];
  if (!readFull(c.fd, h, sizeof h)) return false;
  m.cmd = le32(h);
  m.arg0 = le32(h + 4);
  m.arg1 = le32(h + 8);
  uint32_t len = le32(h + 12);
  m.check = le32(h + 16);
  m.magic = le32(h + 20);
  uint32_t announced, version;
  bool ready;
  {
    std::lock_guard lk(c.mu);
    announced = c.announced;
    version = c.version;
    ready = c.phase == Conn::Phase::ready;
  }
  if (m.magic != (m.cmd ^ 0xFFFFFFFFu)) {
    protocolError(fmt::format("bad magic on {}", describe(m.cmd)));
    return false;
  }
  uint32_t limit = std::max(announced, kOldDaemonLimit);
  if (len > kHardLimit || len > limit) {
    protocolError(fmt::format("{} payload of {} bytes", describe(m.cmd), len));
    return false;
  }
  if (ready && len > announced) {
    protocolError(fmt::format("{} payload of {} bytes over the send limit {}", describe(m.cmd), len,
                              announced));
  }
  m.data.assign(len, '\0');
  if (!readFull(c.fd, m.data.data(), len)) return false;
  bool needSum = ready ? version < kVersionSkipChecksum : m.check != 0;
  if (needSum && m.check != checksum(m.data)) {
    protocolError(fmt::format("bad checksum on {}", describe(m.cmd)));
    return false;
  }
  return true;
}

bool SpeakerSim::Impl::nextIsWrteFor(Conn& c, uint32_t id) {
  char h[24];
  ssize_t n = ::recv(c.fd, h, sizeof h, MSG_PEEK | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(sizeof h) && le32(h) == kWrte && le32(h + 8) == id;
}

void SpeakerSim::Impl::serve(const std::shared_ptr<Conn>& c) {
  Msg m;
  while (readMsg(*c, m)) {
    std::chrono::milliseconds rtt;
    {
      std::lock_guard lk(mu);
      rtt = opts.rtt;
    }
    std::unique_lock lk(c->mu);
    if (rtt.count() > 0) c->cv.wait_for(lk, rtt, [&] { return c->dead; });
    if (c->dead) break;
    if (c->stalled) continue;
    handle(c, m);
    if (c->dead) break;
  }
  finish(*c);
}

void SpeakerSim::Impl::finish(Conn& c) {
  std::vector<Worker> workers;
  {
    std::lock_guard lk(c.mu);
    kill(c);
    workers = std::move(c.workers);
    c.workers.clear();
  }
  for (auto& w : workers) w.thread.join();
  {
    std::lock_guard lk(c.mu);
    c.streams.clear();  // abandons an unfinished push
    if (c.phase == Conn::Phase::waitApproval) dropPending(c.pendingBlob);
  }
  c.closeFd();
  std::lock_guard lk(mu);
  st.connectionsOpen--;
  changed();
  c.finished = true;
}

void SpeakerSim::Impl::dropPending(const std::string& blob) {
  std::lock_guard lk(mu);
  auto& p = st.pendingKeys;
  auto it = std::find(p.begin(), p.end(), blob);
  if (it != p.end()) p.erase(it);
  changed();
}

void SpeakerSim::Impl::handle(const std::shared_ptr<Conn>& c, const Msg& m) {
  switch (m.cmd) {
    case kCnxn:
      return onCnxn(*c, m);
    case kAuth:
      return onAuth(c, m);
    case kOpen:
      return onOpen(c, m);
    case kOkay:
      return onOkay(*c, m);
    case kWrte:
      return onWrte(*c, m);
    case kClse:
      return onClse(*c, m);
    default:
      protocolError(fmt::format("unknown command {}", describe(m.cmd)));
  }
}

void SpeakerSim::Impl::acceptLoop() {
  for (;;) {
    struct pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN)) return;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
      // Out of descriptors: the pending connection stays queued; try again a little later
      // rather than spinning on a listener that stays readable.
      struct pollfd w = {wakeFd, POLLIN, 0};
      if (::poll(&w, 1, 100) > 0) return;
      continue;
    }
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reapConns();
    std::lock_guard lk(mu);
    if (int size = opts.socketBuffer; size > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    st.connectionsAccepted++;
    changed();
    if (Clock::now() < bootedAt) {  // still booting
      ::close(fd);
      continue;
    }
    if (opts.maxConnections > 0 && st.connectionsOpen >= opts.maxConnections) {
      st.connectionsRefused++;
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Conn>(*this, fd);
    st.connectionsOpen++;
    conns.push_back(c);
    c->reader = std::thread([this, c] { serve(c); });
  }
}

void SpeakerSim::Impl::reapConns() {
  std::vector<std::shared_ptr<Conn>> done;
  {
    std::lock_guard lk(mu);
    auto split =
        std::partition(conns.begin(), conns.end(), [](const auto& c) { return !c->finished; });
    done.assign(split, conns.end());
    conns.erase(split, conns.end());
  }
  for (auto& c : done) c->reader.join();
}

Status SpeakerSim::Impl::listen() {
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(opts.port);
  if (::inet_pton(AF_INET, opts.listenHost.c_str(), &a.sin_addr) != 1) {
    return fail(fmt::format("bad listen address {}", opts.listenHost));
  }
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd, 64) != 0) {
    return fail(
        fmt::format("listen on {}:{}: {}", opts.listenHost, opts.port, std::strerror(errno)));
  }
  socklen_t len = sizeof a;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  boundPort = ntohs(a.sin_port);
  return {};
}

}  // namespace tolvex::sim
