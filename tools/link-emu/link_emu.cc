// The event loop of the link emulator.
//
// Each direction of a relayed connection is a Flow: the bytes read from its source socket wait
// in its ring for the transmitter of their direction (a Pipe), which sends them one segment at a
// time at the pipe's rate and stamps each segment with its arrival time (its departure plus the
// delay); once that time has come the segment is written to the destination socket. The ring
// holds, in order: bytes that have arrived and wait for the destination to take them, bytes on
// the way, and bytes waiting for the transmitter.
//
// A pipe keeps virtual time: a segment starts when the pipe is free and its bytes have been read,
// not when a late timer happens to fire, so a loaded machine shifts arrivals without losing rate.
// The flows of one pipe take turns, a segment each.
//
// The loop waits in epoll_pwait2 with the time left until the earliest timer, to the nanosecond
// (and a timer slack of 1 us): a round costs one wait, the reads and writes it does, and no
// syscall for timers.
#include "link-emu/link_emu.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "link-emu/ring.h"

namespace tolvex::link {

namespace {

using Time = int64_t;  // nanoseconds of the monotonic clock

constexpr Time kSecond = 1'000'000'000;
// A segment is at least a TCP packet's payload and at least 500 us of the rate (Wi-Fi sends its
// frames in bursts), so a fast link does not cost two wake-ups per packet; at most 64 KiB.
constexpr int64_t kMinSegment = 1448;
constexpr int64_t kMaxSegment = 64 * 1024;
constexpr int64_t kMinBuffer = 256 * 1024;
constexpr int64_t kUnlimitedBuffer = 1024 * 1024;
// A full ring is read again once this much of it is free (at most a quarter of it), so a slow
// link does not cost a read and two epoll changes per segment.
constexpr int64_t kResumeRoom = 64 * 1024;

Time clockNow() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Time>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

double cpuSeconds(clockid_t clock) {
  timespec ts;
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What follows the last byte of a direction.
enum class Mark : uint8_t { none, eof, reset };

struct Chunk {  // bytes read at one time
  int64_t bytes;
  Time readAt;
};

struct Segment {  // bytes on the way, or the end of the direction (bytes 0, a mark)
  int64_t bytes;
  Time arriveAt;
  Mark mark;
};

struct Conn;
struct Pipe;

struct Flow {
  Conn* conn = nullptr;
  int dir = 0;  // 0: forward (reads the connecting side, writes the target); 1: back
  Pipe* pipe = nullptr;
  Ring ring;
  std::deque<Chunk> pending;    // waiting for the transmitter
  std::deque<Segment> transit;  // on the way, in order of arrival
  int64_t arrived = 0;          // at the front of the ring, not yet written
  Mark ended = Mark::none;      // how reading the source ended
  Time endedAt = 0;
  bool markQueued = false;  // the end has been sent after the last byte
  bool active = false;      // in its pipe's turn list
  bool paused = false;      // the ring is full: the source is not read
  bool stopped = false;     // the destination is gone: the source is not read
  bool blocked = false;     // the destination's socket is full
  bool done = false;        // the end has been passed on, or the destination is gone
  Time armed = -1;          // the live delivery timer
};

struct Pipe {
  uint64_t connId = 0;  // 0: the shared pipe of its direction
  int dir = 0;
  Time delay = 0;
  int64_t rate = 0;
  int64_t segment = std::numeric_limits<int64_t>::max();
  Time freeAt = 0;            // when the segment being sent has left
  std::vector<Flow*> active;  // flows with bytes waiting, in turn order
  size_t next = 0;            // whose turn it is
  Time armed = -1;            // the live transmitter timer
};

struct Conn {
  uint64_t id = 0;
  int fd[2] = {-1, -1};  // 0: the side that connected; 1: the target
  uint32_t mask[2] = {0, 0};
  bool watched[2] = {false, false};
  bool hup[2] = {false, false};
  bool connected = false;  // the target's connect has completed
  bool dead = false;
  Flow flow[2];  // flow[d] reads fd[d] and writes fd[1 - d]
  Pipe own[2];   // Sharing::perConnection
};

struct Timer {
  Time when;
  uint64_t connId;
  uint8_t dir;
  bool pipe;  // a transmitter's timer, else a delivery timer
  bool operator>(const Timer& o) const { return when > o.when; }
};

struct Listener {
  int fd = -1;
  sockaddr_in target{};
};

constexpr uint64_t kWakeTag = ~uint64_t{0};
constexpr uint64_t kListenTag = uint64_t{1} << 62;

uint64_t connTag(uint64_t id, int side) { return id << 1 | static_cast<uint64_t>(side); }

Result<sockaddr_in> ipv4(const std::string& host, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return fail(failf("not an IPv4 address: {}", host));
  }
  return sa;
}

void tune(int fd, int socketBuffer) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (socketBuffer <= 0) return;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socketBuffer, sizeof socketBuffer);
}

int socketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

Result<int> listenOn(const sockaddr_in& at, int socketBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(failf("socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  tune(fd, socketBuffer);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &at.sin_addr, host, sizeof host);
    return fail(failf("cannot listen on {}:{}: {}", host, ntohs(at.sin_port), std::strerror(err)));
  }
  return fd;
}

int64_t segmentOf(int64_t rate) {
  if (rate <= 0) return std::numeric_limits<int64_t>::max();
  return std::clamp(rate / 2000, kMinSegment, kMaxSegment);
}

// The time `bytes` take to leave at `rate`, rounded up.
Time sendTime(int64_t bytes, int64_t rate) {
  if (rate <= 0) return 0;
  return (bytes * kSecond + rate - 1) / rate;
}

int64_t bufferFor(const Direction& d) {
  if (d.rate <= 0) return kUnlimitedBuffer;
  double bdp = static_cast<double>(d.rate) * std::chrono::duration<double>(d.delay).count();
  return std::max(kMinBuffer, static_cast<int64_t>(2 * bdp));
}

LinkOptions resolve(LinkOptions o) {
  if (!o.back) o.back = Direction{o.delay, o.rate};
  if (o.bufferBytes <= 0) {
    o.bufferBytes = std::max(bufferFor({o.delay, o.rate}), bufferFor(*o.back));
  }
  return o;
}

}  // namespace

struct LinkEmu::Impl {
  explicit Impl(LinkOptions o) : opt(resolve(std::move(o))) {
    for (int d = 0; d < 2; ++d) initPipe(shared[d], 0, d);
    resumeRoom = std::max<int64_t>(1, std::min(kResumeRoom, opt.bufferBytes / 4));
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep < 0 || wake < 0) {
      setupError = failf("link emulator: {}", std::strerror(errno));
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
    try {
      thread = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      setupError = failf("link emulator: {}", e.what());
      return;
    }
    if (::pthread_getcpuclockid(thread.native_handle(), &loopClock) != 0) {
      loopClock = CLOCK_THREAD_CPUTIME_ID;
    }
  }

  ~Impl() {
    for (int fd : {ep, wake}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void initPipe(Pipe& p, uint64_t connId, int dir) const {
    Direction d = dir == 0 ? Direction{opt.delay, opt.rate} : *opt.back;
    p.connId = connId;
    p.dir = dir;
    p.delay = std::chrono::duration_cast<std::chrono::nanoseconds>(d.delay).count();
    p.rate = d.rate;
    p.segment = segmentOf(d.rate);
  }

  void wakeLoop() const {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // ---- Called from any thread ----

  Result<uint16_t> addRoute(const Route& r) {
    {
      std::lock_guard lock(mu);
      if (setupError) return fail(*setupError);
      if (stopped) return fail("link emulator: stopped");
    }
    auto target = ipv4(r.targetHost, r.targetPort);
    if (!target) return fail(target.error());
    auto at = ipv4(r.listenHost, r.listenPort);
    if (!at) return fail(at.error());
    auto fd = listenOn(*at, opt.socketBuffer);
    if (!fd) return fail(fd.error());
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len);
    {
      std::lock_guard lock(mu);
      if (stopped) {
        ::close(*fd);
        return fail("link emulator: stopped");
      }
      incoming.push_back({*fd, *target});
    }
    wakeLoop();
    return ntohs(bound.sin_port);
  }

  void stop() {
    std::lock_guard stopLock(stopMu);
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    if (!thread.joinable()) return;
    stopping = true;
    wakeLoop();
    thread.join();
  }

  LinkStats snapshot() const {
    std::lock_guard lock(mu);
    LinkStats s = published;
    if (!ended) s.loopCpuSeconds = cpuSeconds(loopClock);
    return s;
  }

  // ---- The loop thread ----

  void loop() {
    ::prctl(PR_SET_TIMERSLACK, 1UL);  // timers to the microsecond, not the default 50 us
    ::pthread_setname_np(::pthread_self(), "link-emu");
    epoll_event events[64];
    while (!stopping) {
      int n = waitEvents(events, 64);
      if (n < 0 && errno != EINTR) break;
      Time t = clockNow();
      for (int i = 0; i < n; ++i) dispatch(events[i], t);
      runTimers();
      reap();
      publish();
    }
    closeAll();
    publish();
    std::lock_guard lock(mu);
    published.loopCpuSeconds = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    ended = true;
  }

  // Waits for events until the earliest live timer is due.
  int waitEvents(epoll_event* events, int max) {
    while (!timers.empty() && !live(timers.top())) timers.pop();
    if (timers.empty()) return ::epoll_wait(ep, events, max, -1);
    Time left = std::max<Time>(0, timers.top().when - clockNow());
    timespec ts{static_cast<time_t>(left / kSecond), static_cast<long>(left % kSecond)};
    int n = ::epoll_pwait2(ep, events, max, &ts, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    // A kernel older than 5.11: whole milliseconds, rounded up, so no timer fires early.
    return ::epoll_wait(ep, events, max, static_cast<int>((left + 999'999) / 1'000'000));
  }

  void dispatch(const epoll_event& ev, Time t) {
    uint64_t tag = ev.data.u64;
    if (tag == kWakeTag) {
      uint64_t count;
      (void)!::read(wake, &count, sizeof count);
      takeIncoming();
      return;
    }
    if (tag & kListenTag) {
      acceptAll(listeners[tag & ~kListenTag], t);
      return;
    }
    Conn* c = find(tag >> 1);
    if (c == nullptr) return;
    onSocket(*c, static_cast<int>(tag & 1), ev.events, t);
  }

  void takeIncoming() {
    std::vector<Listener> add;
    {
      std::lock_guard lock(mu);
      add.swap(incoming);
    }
    for (auto& l : add) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenTag | listeners.size();
      ::epoll_ctl(ep, EPOLL_CTL_ADD, l.fd, &ev);
      listeners.push_back(l);
    }
  }

  Conn* find(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end() || it->second->dead) return nullptr;
    return it->second.get();
  }

  void acceptAll(const Listener& l, Time t) {
    for (;;) {
      int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0) return;
      startConn(fd, l.target, t);
    }
  }

  void startConn(int clientFd, const sockaddr_in& target, Time t) {
    tune(clientFd, opt.socketBuffer);
    int targetFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    stats.accepted++;
    if (targetFd < 0) {
      resetAndClose(clientFd);
      return;
    }
    tune(targetFd, opt.socketBuffer);
    auto owned = std::make_unique<Conn>();
    Conn& c = *owned;
    c.id = nextId++;
    conns.emplace(c.id, std::move(owned));
    stats.open++;
    c.fd[0] = clientFd;
    c.fd[1] = targetFd;
    for (int d = 0; d < 2; ++d) {
      Flow& f = c.flow[d];
      f.conn = &c;
      f.dir = d;
      f.ring = Ring(static_cast<size_t>(opt.bufferBytes));
      initPipe(c.own[d], c.id, d);
      f.pipe = opt.sharing == Sharing::shared ? &shared[d] : &c.own[d];
    }
    int rc = ::connect(targetFd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (rc == 0) c.connected = true;
    updateMask(c, 0);
    updateMask(c, 1);
    if (rc != 0 && errno != EINPROGRESS) failSide(c, 1, t);
  }

  void resetAndClose(int fd) {
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
    stats.resets++;
  }

  void onSocket(Conn& c, int side, uint32_t events, Time t) {
    int fd = c.fd[side];
    if (fd < 0) return;
    if (events & EPOLLHUP) c.hup[side] = true;
    if (side == 1 && !c.connected) return onConnected(c, events, t);
    // What the peer sent before a reset is read (and passed on) before the reset.
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readSide(c, side, t);
    if (c.dead || c.fd[side] < 0) return;
    if ((events & EPOLLERR) && socketError(fd) != 0) return failSide(c, side, t);
    if (events & EPOLLOUT) deliver(c, c.flow[1 - side], t);
  }

  // The target's connect has ended. It may have been accepted, have sent and have reset the
  // connection before the loop saw it: then what it sent is read and passed on before the reset.
  void onConnected(Conn& c, uint32_t events, Time t) {
    if (!(events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) return;
    int err = socketError(c.fd[1]);
    if (err != 0 && err != ECONNRESET && err != EPIPE) return failSide(c, 1, t);  // refused
    c.connected = true;
    updateMask(c, 1);
    if (err == 0) return deliver(c, c.flow[0], t);
    readSide(c, 1, t);  // the reset itself was taken with SO_ERROR: the read ends at the data
    failSide(c, 1, t);
  }

  // Which events the loop wants of c.fd[side]. A side that has hung up and is not to be read is
  // left out of epoll altogether, since epoll reports a hang-up whatever it is asked for.
  void updateMask(Conn& c, int side) {
    int fd = c.fd[side];
    if (fd < 0 || c.dead) return;
    const Flow& in = c.flow[side];
    const Flow& out = c.flow[1 - side];
    uint32_t want = 0;
    if (side == 1 && !c.connected) {
      want = EPOLLOUT;
    } else {
      if (in.ended == Mark::none && !in.paused && !in.stopped) want |= EPOLLIN;
      if (out.blocked && !out.done) want |= EPOLLOUT;
    }
    if (c.hup[side] && !(want & EPOLLIN)) {
      if (c.watched[side]) ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      c.watched[side] = false;
      return;
    }
    if (c.watched[side] && c.mask[side] == want) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = connTag(c.id, side);
    ::epoll_ctl(ep, c.watched[side] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    c.watched[side] = true;
    c.mask[side] = want;
  }

  // Reads what c.fd[side] has, up to the room in its ring, and hands it to the transmitter.
  void readSide(Conn& c, int side, Time t) {
    Flow& f = c.flow[side];
    int fd = c.fd[side];
    if (fd < 0 || f.ended != Mark::none || f.paused || f.stopped) return;
    int64_t got = 0;
    bool broken = false;
    while (f.ring.room() > 0) {
      ssize_t n = f.ring.readFrom(fd);
      if (n > 0) {
        got += n;
        continue;
      }
      if (n == 0) {
        f.ended = Mark::eof;
        f.endedAt = t;
        break;
      }
      if (errno == EINTR) continue;
      broken = errno != EAGAIN && errno != EWOULDBLOCK;
      break;
    }
    if (got > 0) queueRead(f, got, t);
    if (broken) {
      failSide(c, side, t);  // what was read before still goes, and the reset after it
      return pump(*f.pipe, t);
    }
    if (f.ended == Mark::none && f.ring.room() == 0) {
      f.paused = true;
      stats.readPauses++;
    }
    if (f.ended != Mark::none && !f.active && !f.markQueued) queueMark(f, f.ended, f.endedAt);
    pump(*f.pipe, t);
    updateMask(c, side);
  }

  void queueRead(Flow& f, int64_t n, Time t) {
    if (!f.pending.empty() && f.pending.back().readAt == t) {
      f.pending.back().bytes += n;
    } else {
      f.pending.push_back({n, t});
    }
    stats.buffered += n;
    stats.peakBuffered = std::max(stats.peakBuffered, stats.buffered);
    stats.peakFlowBuffered = std::max(stats.peakFlowBuffered, static_cast<int64_t>(f.ring.size()));
    if (f.active) return;
    f.active = true;
    f.pipe->active.push_back(&f);
  }

  // Sends the end of a direction after its last byte: it leaves at `at` and takes the delay.
  void queueMark(Flow& f, Mark mark, Time at) {
    Time arrive = at + f.pipe->delay;
    if (!f.transit.empty()) arrive = std::max(arrive, f.transit.back().arriveAt);
    f.transit.push_back({0, arrive, mark});
    f.markQueued = true;
    armDelivery(f, f.transit.front().arriveAt);
  }

  // Sends segments while the pipe is free, until it is busy past `t` or has nothing to send.
  void pump(Pipe& p, Time t) {
    while (!p.active.empty()) {
      if (p.freeAt > t) return armPipe(p, p.freeAt);
      Flow* f = nextReady(p);
      if (f != nullptr) {
        transmit(p, *f);
        continue;
      }
      // Nothing had been read yet when the pipe fell free: it was idle until the next read.
      Time first = std::numeric_limits<Time>::max();
      for (Flow* a : p.active) first = std::min(first, a->pending.front().readAt);
      p.freeAt = first;
    }
  }

  // The next flow in turn whose first waiting bytes had been read when the pipe fell free.
  Flow* nextReady(Pipe& p) {
    size_t n = p.active.size();
    for (size_t i = 0; i < n; ++i) {
      size_t at = (p.next + i) % n;
      Flow* f = p.active[at];
      if (f->pending.front().readAt > p.freeAt) continue;
      p.next = at + 1;
      return f;
    }
    return nullptr;
  }

  void transmit(Pipe& p, Flow& f) {
    Time start = p.freeAt;
    int64_t n = 0;
    while (!f.pending.empty() && n < p.segment && f.pending.front().readAt <= start) {
      Chunk& c = f.pending.front();
      int64_t take = std::min(c.bytes, p.segment - n);
      n += take;
      c.bytes -= take;
      if (c.bytes == 0) f.pending.pop_front();
    }
    p.freeAt = start + sendTime(n, p.rate);
    f.transit.push_back({n, p.freeAt + p.delay, Mark::none});
    armDelivery(f, f.transit.front().arriveAt);
    if (!f.pending.empty()) return;
    deactivate(f);
    if (f.ended != Mark::none && !f.markQueued) queueMark(f, f.ended, f.endedAt);
  }

  void deactivate(Flow& f) {
    if (!f.active) return;
    Pipe& p = *f.pipe;
    auto it = std::find(p.active.begin(), p.active.end(), &f);
    size_t at = static_cast<size_t>(it - p.active.begin());
    p.active.erase(it);
    if (at < p.next) p.next--;
    if (p.next >= p.active.size()) p.next = 0;
    f.active = false;
  }

  void armPipe(Pipe& p, Time when) {
    if (p.armed == when) return;
    p.armed = when;
    timers.push({when, p.connId, static_cast<uint8_t>(p.dir), true});
  }

  void armDelivery(Flow& f, Time when) {
    if (f.armed == when) return;
    f.armed = when;
    timers.push({when, f.conn->id, static_cast<uint8_t>(f.dir), false});
  }

  // Writes what has arrived to the destination, and passes on the end once everything before it
  // has been written.
  void deliver(Conn& c, Flow& f, Time t) {
    int dst = c.fd[1 - f.dir];
    if (f.done || dst < 0 || (f.dir == 0 && !c.connected)) return;
    for (;;) {
      if (f.arrived > 0) {
        ssize_t n = f.ring.writeTo(dst, static_cast<size_t>(f.arrived));
        if (n > 0) {
          f.arrived -= n;
          stats.buffered -= n;
          (f.dir == 0 ? stats.forwardBytes : stats.backBytes) += n;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          f.blocked = true;
          break;
        }
        return failSide(c, 1 - f.dir, t);
      }
      f.blocked = false;
      if (f.transit.empty() || f.transit.front().arriveAt > t) break;
      Segment s = f.transit.front();
      f.transit.pop_front();
      if (s.mark == Mark::none) {
        f.arrived += s.bytes;
        continue;
      }
      if (s.mark == Mark::reset) return resetConn(c, 1 - f.dir);
      ::shutdown(dst, SHUT_WR);
      f.done = true;
      break;
    }
    if (!f.done && !f.blocked && !f.transit.empty()) armDelivery(f, f.transit.front().arriveAt);
    updateMask(c, 1 - f.dir);
    if (f.paused && static_cast<int64_t>(f.ring.room()) >= resumeRoom) {
      f.paused = false;
      updateMask(c, f.dir);
    }
    if (c.flow[0].done && c.flow[1].done) closeConn(c);
  }

  // c.fd[side] is broken: its peer reset it, or the target could not be reached. Nothing more is
  // written to it, and the other side is reset once what came before has reached it.
  void failSide(Conn& c, int side, Time t) {
    int fd = c.fd[side];
    if (fd < 0 || c.dead) return;
    if (c.watched[side]) ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    c.watched[side] = false;
    ::close(fd);
    c.fd[side] = -1;
    Flow& out = c.flow[1 - side];
    drop(out);
    out.done = true;
    if (c.fd[1 - side] < 0) return closeConn(c);
    updateMask(c, 1 - side);  // no longer read: nothing it sends can be delivered
    Flow& in = c.flow[side];
    Mark was = in.ended;
    in.ended = Mark::reset;
    if (was == Mark::none) {
      in.endedAt = t;
      if (!in.active) queueMark(in, Mark::reset, t);
      return;
    }
    if (!in.markQueued) return;  // still sending its last bytes; the reset follows them
    if (!in.transit.empty() && in.transit.back().mark != Mark::none) {
      in.transit.back().mark = Mark::reset;
      return;
    }
    in.done = false;  // its end had been passed on: the reset follows it
    queueMark(in, Mark::reset, t);
  }

  void drop(Flow& f) {
    deactivate(f);
    stats.buffered -= static_cast<int64_t>(f.ring.size());
    f.ring.clear();
    f.pending.clear();
    f.transit.clear();
    f.arrived = 0;
    f.stopped = true;
    f.blocked = false;
  }

  void resetConn(Conn& c, int side) {
    if (c.fd[side] >= 0) {
      linger lg{1, 0};
      ::setsockopt(c.fd[side], SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    stats.resets++;
    closeConn(c);
  }

  void closeConn(Conn& c) {
    if (c.dead) return;
    for (int side = 0; side < 2; ++side) {
      if (c.fd[side] < 0) continue;
      if (c.watched[side]) ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd[side], nullptr);
      ::close(c.fd[side]);
      c.fd[side] = -1;
    }
    for (Flow& f : c.flow) drop(f);
    c.dead = true;
    stats.open--;
    dead.push_back(c.id);
  }

  void reap() {
    for (uint64_t id : dead) conns.erase(id);
    dead.clear();
  }

  // ---- Timers ----

  Pipe* pipeOf(uint64_t connId, int dir) {
    if (connId == 0) return &shared[dir];
    Conn* c = find(connId);
    return c == nullptr ? nullptr : &c->own[dir];
  }

  bool live(const Timer& tm) {
    if (tm.pipe) {
      Pipe* p = pipeOf(tm.connId, tm.dir);
      return p != nullptr && p->armed == tm.when;
    }
    Conn* c = find(tm.connId);
    return c != nullptr && c->flow[tm.dir].armed == tm.when;
  }

  void runTimers() {
    for (;;) {
      Time t = clockNow();
      if (timers.empty() || timers.top().when > t) return;
      Timer tm = timers.top();
      timers.pop();
      if (!live(tm)) continue;
      if (tm.pipe) {
        Pipe& p = *pipeOf(tm.connId, tm.dir);
        p.armed = -1;
        pump(p, t);
        continue;
      }
      Conn& c = *find(tm.connId);
      c.flow[tm.dir].armed = -1;
      deliver(c, c.flow[tm.dir], t);
    }
  }

  // ---- Stats and the end ----

  void publish() {
    {
      std::lock_guard lock(mu);
      published = stats;
    }
    changed.notify_all();
  }

  void closeAll() {
    for (auto& [id, c] : conns) closeConn(*c);
    reap();
    for (auto& l : listeners) ::close(l.fd);
    listeners.clear();
    std::lock_guard lock(mu);
    for (auto& l : incoming) ::close(l.fd);
    incoming.clear();
  }

  const LinkOptions opt;
  int64_t resumeRoom = 1;
  std::optional<Error> setupError;
  int ep = -1;
  int wake = -1;
  std::thread thread;
  clockid_t loopClock = CLOCK_THREAD_CPUTIME_ID;  // the loop thread's CPU clock
  std::atomic<bool> stopping{false};
  std::mutex stopMu;  // one stop() joins the thread

  // Guards published, incoming, stopped and ended.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  LinkStats published;             // loopCpuSeconds only once the loop has ended
  std::vector<Listener> incoming;  // listening, not yet watched by the loop
  bool stopped = false;
  bool ended = false;  // the loop thread has ended: its CPU clock is gone

  // The loop thread's own.
  LinkStats stats;
  std::vector<Listener> listeners;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::vector<uint64_t> dead;  // closed, erased at the end of the loop's round
  uint64_t nextId = 1;
  Pipe shared[2];
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers;
};

LinkEmu::LinkEmu(LinkOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

LinkEmu::~LinkEmu() { stop(); }

Result<uint16_t> LinkEmu::addRoute(const Route& route) { return impl_->addRoute(route); }

Result<uint16_t> LinkEmu::addRoute(uint16_t targetPort) {
  return impl_->addRoute(Route{.targetPort = targetPort});
}

void LinkEmu::stop() { impl_->stop(); }

const LinkOptions& LinkEmu::options() const { return impl_->opt; }

LinkStats LinkEmu::stats() const { return impl_->snapshot(); }

bool LinkEmu::waitFor(const std::function<bool(const LinkStats&)>& pred,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->published); });
}

}  // namespace tolvex::link
