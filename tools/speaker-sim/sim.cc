// The simulated speaker's daemon: listener, connections, handshake with key approval, streams
// with stop-and-wait acknowledgements, fault injection and the records tests read.
#include "speaker-sim/sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "speaker-sim/internal.h"

namespace tolvex::sim {

using namespace detail;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kCnxn = 0x4E584E43;
constexpr uint32_t kAuth = 0x48545541;
constexpr uint32_t kOpen = 0x4E45504F;
constexpr uint32_t kOkay = 0x59414B4F;
constexpr uint32_t kWrte = 0x45545257;
constexpr uint32_t kClse = 0x45534C43;

constexpr uint32_t kAuthToken = 1;
constexpr uint32_t kAuthSignature = 2;
constexpr uint32_t kAuthPublicKey = 3;

constexpr uint32_t kVersionMin = 0x01000000;
constexpr uint32_t kVersionSkipChecksum = 0x01000001;
constexpr uint32_t kHardLimit = 1 << 20;  // no peer may send more in one message
constexpr uint32_t kOldDaemonLimit = 4096;

uint32_t checksum(std::string_view data) {
  uint32_t sum = 0;
  for (unsigned char c : data) sum += c;
  return sum;
}

std::string header(uint32_t cmd, uint32_t arg0, uint32_t arg1, uint32_t len, uint32_t sum,
                   uint32_t magic) {
  std::string h;
  for (uint32_t v : {cmd, arg0, arg1, len, sum, magic}) putLe32(h, v);
  return h;
}

std::string defaultBanner(const SimIdentity& id) {
  std::string b = "device::ro.product.name=" + id.model + ";ro.product.model=" + id.model +
                  ";ro.product.device=" + id.model + ";";
  b.push_back('\0');
  return b;
}

std::string describe(uint32_t cmd) {
  std::string s;
  for (int i = 0; i < 4; i++) {
    char c = static_cast<char>((cmd >> (8 * i)) & 0xff);
    s.push_back(c >= 32 && c < 127 ? c : '?');
  }
  return s;
}

struct Msg {
  uint32_t cmd = 0, arg0 = 0, arg1 = 0, check = 0, magic = 0;
  std::string data;
};

// The terminal of the old daemon's shell: every LF written becomes CR LF.
std::string toTerminal(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 16);
  for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos;) {
    out.append(bytes.substr(0, nl));
    out.append("\r\n");
    bytes.remove_prefix(nl + 1);
  }
  out.append(bytes);
  return out;
}

}  // namespace

struct Stream {
  uint32_t id = 0;      // ours
  uint32_t remote = 0;  // the host's
  bool badChecksum = false;
  std::deque<std::string> outq;  // pieces not yet sent, each at most the send limit
  bool awaitingAck = false;      // a WRTE of ours has not been acknowledged yet
  bool closeAfterDrain = false;
  bool closed = false;
  int cancelFd = -1;  // eventfd, readable once the stream is closed or the connection gone
  std::unique_ptr<SyncSession> sync;
  size_t pushIndex = 0;

  ~Stream() {
    sync.reset();
    if (cancelFd >= 0) ::close(cancelFd);
  }
  void cancel() {
    uint64_t one = 1;
    if (cancelFd >= 0) (void)!::write(cancelFd, &one, sizeof one);
  }
};

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

struct Conn {
  enum class Phase { waitCnxn, waitSignature, waitApproval, ready };

  SpeakerSim::Impl& sim;
  int fd;

  std::mutex mu;  // everything below; taken before the simulator's `mu`, never after it
  std::condition_variable cv;
  bool dead = false;
  bool stalled = false;
  Phase phase = Phase::waitCnxn;
  std::string token;
  std::string pendingBlob, pendingLabel;
  uint32_t version = kVersionMin;  // negotiated
  uint32_t announced = 4096;       // our send limit as told in our CNXN
  uint32_t sendLimit = 4096;       // largest WRTE payload we send
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  uint32_t nextId = 1;
  std::vector<Worker> workers;

  std::thread reader;
  std::atomic<bool> finished{false};

  // Guards closing `fd` so that a hang-up from another thread never reaches a reused
  // descriptor. Held only for the shutdown or close call itself.
  std::mutex fdMu;
  bool fdClosed = false;

  Conn(SpeakerSim::Impl& s, int f) : sim(s), fd(f) {}

  // Ends the TCP connection from any thread without taking `mu` (which a blocked send may
  // hold); the reader then sees the end and cleans up.
  void hangUp() {
    std::lock_guard lk(fdMu);
    if (!fdClosed) ::shutdown(fd, SHUT_RDWR);
  }
  void closeFd() {
    std::lock_guard lk(fdMu);
    fdClosed = true;
    ::close(fd);
  }
};

struct SpeakerSim::Impl {
  // Guards opts, packages, trusted, st and conns. Taken after a connection's `mu`.
  mutable std::mutex mu;
  mutable std::condition_variable statsCv;
  SimOptions opts;
  std::vector<SimPackage> packages;
  std::vector<std::string> trusted;  // Base64 parts
  // Keys whose "allow this computer?" prompt is on the speaker's screen: Base64 part -> label.
  // A prompt stays after its connection has gone, as on the speaker, until it is answered.
  std::map<std::string, std::string> prompts;
  SimStats st;
  std::vector<std::shared_ptr<Conn>> conns;
  Clock::time_point bootedAt{};  // connections before this are closed at once

  std::mutex lifeMu;  // serialises start() and stop(); taken before every other lock
  int listenFd = -1;
  int wakeFd = -1;
  uint16_t boundPort = 0;
  bool started = false, stopped = false;
  std::thread acceptor;

  // Delayed key approvals.
  std::mutex timerMu;
  std::condition_variable timerCv;
  std::multimap<Clock::time_point, std::weak_ptr<Conn>> timers;
  bool timerStop = false;
  std::thread timer;

  void changed() { statsCv.notify_all(); }
  void protocolError(const std::string& what) {
    std::lock_guard lk(mu);
    st.protocolErrors.push_back(what);
    changed();
  }

  std::optional<fs::path> hostPath(const std::string& speakerPath) const {
    std::string norm = normalizeSpeakerPath(speakerPath);
    fs::path p = opts.root;
    std::string_view rest(norm);
    while (!rest.empty()) {
      rest.remove_prefix(1);
      size_t slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      if (part.empty()) continue;
      p /= std::string(part);
      // A link inside the root folder could lead out of it: refuse to follow any.
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(p, ec))) return std::nullopt;
    }
    return p;
  }

  // ---- Sending (conn.mu held) ----

  bool sendRaw(Conn& c, std::string_view bytes) {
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

  bool send(Conn& c, uint32_t cmd, uint32_t arg0, uint32_t arg1, std::string_view data = {},
            bool corrupt = false) {
    uint32_t sum = checksum(data), magic = cmd ^ 0xFFFFFFFFu;
    if (corrupt) {
      sum += 1;
      magic ^= 0x00010000u;
    }
    std::string buf = header(cmd, arg0, arg1, static_cast<uint32_t>(data.size()), sum, magic);
    buf.append(data);
    return sendRaw(c, buf);
  }

  // Marks the connection dead and wakes its reader; the reader cleans up.
  void kill(Conn& c) {
    if (c.dead) return;
    c.dead = true;
    c.hangUp();
    for (auto& [id, s] : c.streams) {
      s->closed = true;
      s->cancel();
    }
    c.cv.notify_all();
  }

  void sendCnxn(Conn& c) {
    std::string banner;
    {
      std::lock_guard lk(mu);
      banner = opts.banner.empty() ? defaultBanner(opts.identity) : opts.banner;
      st.handshakes++;
      changed();
    }
    send(c, kCnxn, std::max(c.version, opts.version), c.announced, banner);
    c.phase = Conn::Phase::ready;
  }

  void sendToken(Conn& c) {
    c.token = randomBytes(20);
    {
      std::lock_guard lk(mu);
      st.tokensSent++;
      changed();
    }
    send(c, kAuth, kAuthToken, 0, c.token);
  }

  // Sends the next piece of a stream, or its CLSE once everything was acknowledged.
  void pump(Conn& c, Stream& s) {
    if (s.closed || c.dead || s.awaitingAck) return;
    if (!s.outq.empty()) {
      std::string piece = std::move(s.outq.front());
      s.outq.pop_front();
      s.awaitingAck = true;
      send(c, kWrte, s.id, s.remote, piece, s.badChecksum);
      c.cv.notify_all();
      return;
    }
    if (!s.closeAfterDrain) return;
    send(c, kClse, s.id, s.remote);
    closeStream(c, s);
  }

  void closeStream(Conn& c, Stream& s) {
    s.closed = true;
    s.cancel();
    c.cv.notify_all();
    c.streams.erase(s.id);  // may destroy `s`
  }

  void enqueue(Conn& c, Stream& s, std::string_view bytes) {
    while (!bytes.empty()) {
      size_t n = std::min<size_t>(bytes.size(), c.sendLimit);
      s.outq.emplace_back(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
    pump(c, s);
  }

  // ---- Receiving ----

  static bool readFull(int fd, char* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd, p, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // Reads one message; false when the connection ended or the host broke the framing.
  bool readMsg(Conn& c, Msg& m) {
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
      protocolError(fmt::format("{} payload of {} bytes over the send limit {}", describe(m.cmd),
                                len, announced));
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

  // True when the next message already waiting on the socket is a WRTE for our stream `id`:
  // the host wrote again before we acknowledged its previous WRTE.
  static bool nextIsWrteFor(Conn& c, uint32_t id) {
    char h[24];
    ssize_t n = ::recv(c.fd, h, sizeof h, MSG_PEEK | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(sizeof h) && le32(h) == kWrte && le32(h + 8) == id;
  }

  void serve(const std::shared_ptr<Conn>& c) {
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

  void finish(Conn& c) {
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

  void dropPending(const std::string& blob) {
    std::lock_guard lk(mu);
    auto& p = st.pendingKeys;
    auto it = std::find(p.begin(), p.end(), blob);
    if (it != p.end()) p.erase(it);
    changed();
  }

  // ---- Handling one message (conn.mu held) ----

  void handle(const std::shared_ptr<Conn>& c, const Msg& m) {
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

  void onCnxn(Conn& c, const Msg& m) {
    HandshakeFault fault;
    AuthMode auth;
    {
      std::lock_guard lk(mu);
      st.hostVersion = m.arg0;
      st.hostMaxData = m.arg1;
      st.hostBanner = m.data;
      changed();
      fault = opts.handshakeFault;
      auth = opts.auth;
      c.announced = opts.maxData;
    }
    if (m.arg0 < kVersionMin) {
      protocolError(fmt::format("host protocol version {:#x}", m.arg0));
      return;
    }
    // A second CNXN starts the connection over, as after a transport reset.
    if (c.phase == Conn::Phase::waitApproval) dropPending(c.pendingBlob);
    for (auto& [id, s] : c.streams) {
      s->closed = true;
      s->cancel();
    }
    c.streams.clear();
    c.cv.notify_all();
    c.version = std::min(m.arg0, std::max(opts.version, kVersionMin));
    uint32_t hostMax = m.arg1 == 0 ? kOldDaemonLimit : m.arg1;
    c.sendLimit = std::max<uint32_t>(1, std::min({c.announced, hostMax, kHardLimit}));
    c.phase = Conn::Phase::waitSignature;

    switch (fault) {
      case HandshakeFault::stall:
        c.stalled = true;
        return;
      case HandshakeFault::drop:
        kill(c);
        return;
      case HandshakeFault::oversized:
        sendRaw(c, header(kAuth, kAuthToken, 0, kHardLimit + 1, 0, kAuth ^ 0xFFFFFFFFu));
        c.stalled = true;
        return;
      case HandshakeFault::exact1MiB:
        send(c, kAuth, kAuthSignature, 0, std::string(kHardLimit, 'x'));
        break;
      case HandshakeFault::shortToken:
        c.token = randomBytes(16);
        send(c, kAuth, kAuthToken, 0, c.token);
        return;
      case HandshakeFault::noise:
        for (int i = 0; i < 8; i++) send(c, kAuth, kAuthSignature, 0, randomBytes(20));
        c.stalled = true;
        return;
      case HandshakeFault::none:
        break;
    }
    if (auth == AuthMode::none) return sendCnxn(c);
    sendToken(c);
  }

  void onAuth(const std::shared_ptr<Conn>& c, const Msg& m) {
    if (c->phase != Conn::Phase::waitSignature && c->phase != Conn::Phase::waitApproval) return;
    if (m.arg0 == kAuthSignature) return onSignature(*c, m);
    if (m.arg0 == kAuthPublicKey) return onPublicKey(c, m);
  }

  void onSignature(Conn& c, const Msg& m) {
    std::vector<std::string> keys;
    {
      std::lock_guard lk(mu);
      keys = trusted;
    }
    bool ok =
        c.token.size() == 20 && std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
          return verifyTokenSignature(k, c.token, m.data);
        });
    if (!ok) return sendToken(c);  // a fresh token for every attempt
    {
      std::lock_guard lk(mu);
      st.signaturesAccepted++;
      changed();
    }
    if (c.phase == Conn::Phase::waitApproval) dropPending(c.pendingBlob);
    sendCnxn(c);
  }

  void onPublicKey(const std::shared_ptr<Conn>& c, const Msg& m) {
    AuthMode mode;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lk(mu);
      st.keysOffered++;
      changed();
      mode = opts.auth;
      delay = opts.approveDelay;
    }
    auto blob = keyBlob(m.data);
    if (!blob) {
      protocolError("malformed public key");
      return;
    }
    if (mode == AuthMode::refuse) return sendToken(*c);
    if (c->phase == Conn::Phase::waitApproval) dropPending(c->pendingBlob);
    c->pendingBlob = *blob;
    c->pendingLabel = keyLabel(m.data);
    c->phase = Conn::Phase::waitApproval;
    {
      std::lock_guard lk(mu);
      prompts[*blob] = c->pendingLabel;
      st.pendingKeys.push_back(*blob);
      changed();
    }
    if (mode == AuthMode::approve || mode == AuthMode::none) return approveLocked(*c);
    if (mode == AuthMode::delay) {
      std::lock_guard lk(timerMu);
      timers.emplace(Clock::now() + delay, c);
      timerCv.notify_all();
    }
  }

  // The user allowed the key the connection is waiting with (conn.mu held).
  void approveLocked(Conn& c) {
    if (c.phase != Conn::Phase::waitApproval || c.dead) return;
    trust(c.pendingBlob, c.pendingLabel);
    dropPending(c.pendingBlob);
    sendCnxn(c);
  }

  void trust(const std::string& blob, const std::string& label) {
    std::lock_guard lk(mu);
    prompts.erase(blob);
    if (std::find(trusted.begin(), trusted.end(), blob) != trusted.end()) return;
    trusted.push_back(blob);
    if (opts.trustedKeysFile.empty()) return;
    std::ofstream f(opts.trustedKeysFile, std::ios::app);
    f << blob << (label.empty() ? "" : " ") << label << "\n";
  }

  void onOpen(const std::shared_ptr<Conn>& c, const Msg& m) {
    if (c->phase != Conn::Phase::ready) {
      protocolError("OPEN before the connection was ready");
      return;
    }
    std::string service = m.data.substr(0, m.data.find('\0'));
    std::optional<CommandFault> fault;
    {
      std::lock_guard lk(mu);
      st.services.push_back(service);
      if (service.starts_with("shell:")) st.commands.push_back(service.substr(6));
      changed();
      for (const auto& f : opts.faults) {
        if (service.find(f.match) != std::string::npos) {
          fault = f;
          break;
        }
      }
    }
    reapWorkers(*c);
    auto s = std::make_shared<Stream>();
    s->id = c->nextId++;
    s->remote = m.arg0;
    s->cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    if (fault && !applyOpenFault(c, *s, *fault)) return;
    bool shell = service.starts_with("shell:");
    bool isSync = service == "sync:";
    bool reboot = service.starts_with("reboot:");
    if (!shell && !isSync && !reboot) {
      send(*c, kClse, 0, m.arg0);
      return;
    }
    c->streams[s->id] = s;
    send(*c, kOkay, s->id, s->remote);
    if (isSync) return startSync(c, s);
    if (fault && fault->action == FaultAction::flood) {
      return startWorker(c, s, [this, c, s, n = fault->floodBytes] { flood(c, s, n); });
    }
    std::string cmd = reboot ? "reboot" : service.substr(6);
    startWorker(c, s, [this, c, s, cmd] { runCommand(c, s, cmd); });
  }

  // Acts on a fault matched by an OPEN. False when nothing more is to be done for the OPEN.
  bool applyOpenFault(const std::shared_ptr<Conn>& c, Stream& s, const CommandFault& f) {
    switch (f.action) {
      case FaultAction::drop:
        kill(*c);
        return false;
      case FaultAction::stall:
        c->stalled = true;
        return false;
      case FaultAction::refuse:
        send(*c, kClse, 0, s.remote);
        return false;
      case FaultAction::oversized:
        send(*c, kOkay, s.id, s.remote);
        sendRaw(*c, header(kWrte, s.id, s.remote, kHardLimit + 1, 0, kWrte ^ 0xFFFFFFFFu));
        c->stalled = true;
        return false;
      case FaultAction::truncated:
        send(*c, kOkay, s.id, s.remote);
        sendRaw(*c,
                header(kWrte, s.id, s.remote, 100, 0, kWrte ^ 0xFFFFFFFFu) + std::string(10, 'x'));
        kill(*c);
        return false;
      case FaultAction::badChecksum:
        s.badChecksum = true;
        return true;
      case FaultAction::flood:
        return true;
    }
    return true;
  }

  void startSync(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s) {
    Stream* sp = s.get();
    Conn* cp = c.get();
    SyncSession::Callbacks cb;
    cb.hostPath = [this](const std::string& p) { return hostPath(p); };
    cb.reply = [this, cp, sp](std::string_view bytes) { enqueue(*cp, *sp, bytes); };
    cb.isRoot = [this] {
      std::lock_guard lk(mu);
      return opts.identity.root;
    };
    cb.onPushProgress = [this](int64_t bytes) {
      std::lock_guard lk(mu);
      return opts.dropAfterPushBytes < 0 || bytes < opts.dropAfterPushBytes;
    };
    cb.onPushStart = [this, sp](const PushRecord& r) {
      std::lock_guard lk(mu);
      sp->pushIndex = st.pushes.size();
      st.pushes.push_back(r);
      changed();
    };
    cb.onPushEnd = [this, sp](const PushRecord& r) {
      std::lock_guard lk(mu);
      if (sp->pushIndex < st.pushes.size()) st.pushes[sp->pushIndex] = r;
      st.bytesPushed[r.path] += r.bytes;
      changed();
    };
    s->sync = std::make_unique<SyncSession>(std::move(cb));
  }

  void startWorker(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s,
                   std::function<void()> body) {
    Worker w;
    auto done = w.done;
    w.thread = std::thread([this, c, s, body = std::move(body), done] {
      body();
      {
        std::lock_guard lk(c->mu);
        s->closeAfterDrain = true;
        pump(*c, *s);
      }
      *done = true;
    });
    c->workers.push_back(std::move(w));
  }

  void reapWorkers(Conn& c) {
    auto& ws = c.workers;
    for (auto it = ws.begin(); it != ws.end();) {
      if (!*it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = ws.erase(it);
    }
  }

  void onOkay(Conn& c, const Msg& m) {
    auto it = c.streams.find(m.arg1);
    if (it == c.streams.end()) {
      if (m.arg1 == 0 || m.arg1 >= c.nextId) protocolError("OKAY for a stream never opened");
      return;
    }
    Stream& s = *it->second;
    if (!s.awaitingAck) {
      protocolError("OKAY without a WRTE to acknowledge");
      return;
    }
    s.awaitingAck = false;
    c.cv.notify_all();
    pump(c, s);
  }

  void onWrte(Conn& c, const Msg& m) {
    auto it = c.streams.find(m.arg1);
    if (it == c.streams.end()) {
      if (m.arg1 == 0 || m.arg1 >= c.nextId) protocolError("WRTE for a stream never opened");
      return;
    }
    auto s = it->second;
    if (nextIsWrteFor(c, s->id)) protocolError("WRTE before the previous one was acknowledged");
    if (!s->sync) {
      send(c, kOkay, s->id, s->remote);  // input to a shell command is not read
      return;
    }
    SyncSession::Next next = s->sync->feed(m.data);
    if (next == SyncSession::Next::drop) {
      kill(c);
      return;
    }
    send(c, kOkay, s->id, s->remote);
    if (next == SyncSession::Next::close) {
      s->closeAfterDrain = true;
      pump(c, *s);
    }
  }

  void onClse(Conn& c, const Msg& m) {
    auto it = c.streams.find(m.arg1);
    if (it == c.streams.end()) return;  // the answer to our own CLSE, or late
    auto s = it->second;
    send(c, kClse, s->id, s->remote);
    closeStream(c, *s);
  }

  // ---- Commands (worker threads, no lock held) ----

  class StreamSink : public Sink {
   public:
    StreamSink(Impl& sim, Conn& c, Stream& s) : sim_(sim), c_(c), s_(s) {}
    bool write(std::string_view bytes) override {
      std::string term = toTerminal(bytes);
      std::unique_lock lk(c_.mu);
      if (s_.closed || c_.dead) return false;
      sim_.enqueue(c_, s_, term);
      // Stop-and-wait: hand over no more until the host has taken what is queued.
      c_.cv.wait(lk, [&] { return s_.outq.empty() || s_.closed || c_.dead; });
      return !s_.closed && !c_.dead;
    }

   private:
    Impl& sim_;
    Conn& c_;
    Stream& s_;
  };

  class Host : public ShellHost {
   public:
    Host(Impl& sim, Stream& s) : sim_(sim), s_(s) {}
    SimIdentity identity() override {
      std::lock_guard lk(sim_.mu);
      return sim_.opts.identity;
    }
    fs::path root() override { return sim_.opts.root; }
    std::optional<fs::path> hostPath(const std::string& p) override { return sim_.hostPath(p); }
    std::vector<SimPackage> packages() override {
      std::lock_guard lk(sim_.mu);
      return sim_.packages;
    }
    bool lowStorage() override {
      std::lock_guard lk(sim_.mu);
      return sim_.opts.lowStorage;
    }
    std::string failInstallWord(const std::string& pkg) override {
      std::lock_guard lk(sim_.mu);
      auto it = sim_.opts.failInstall.find(pkg);
      return it == sim_.opts.failInstall.end() ? "" : it->second;
    }
    void installPackage(const SimPackage& pkg) override {
      std::lock_guard lk(sim_.mu);
      auto& v = sim_.packages;
      auto it = std::find_if(v.begin(), v.end(), [&](auto& p) { return p.name == pkg.name; });
      if (it != v.end()) {
        *it = pkg;
      } else {
        v.push_back(pkg);
      }
      sim_.changed();
    }
    bool uninstallPackage(const std::string& name) override {
      std::lock_guard lk(sim_.mu);
      auto& v = sim_.packages;
      auto it = std::find_if(v.begin(), v.end(), [&](auto& p) { return p.name == name; });
      if (it == v.end()) return false;
      v.erase(it);
      sim_.changed();
      return true;
    }
    void reboot() override { sim_.reboot(); }
    int cancelFd() override { return s_.cancelFd; }

   private:
    Impl& sim_;
    Stream& s_;
  };

  void runCommand(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s,
                  const std::string& cmd) {
    StreamSink out(*this, *c, *s);
    Host host(*this, *s);
    runShell(cmd, host, out);
  }

  void flood(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s, int64_t bytes) {
    static const std::string block = [] {
      std::string b;
      for (int i = 0; b.size() < 256 * 1024; i++) {
        b += fmt::format("flood line {:06} abcdefghijklmnopqrstuvwxyz0123456789\n", i);
      }
      return b;
    }();
    StreamSink out(*this, *c, *s);
    for (int64_t sent = 0; bytes < 0 || sent < bytes;) {
      size_t n = bytes < 0 ? block.size() : std::min<size_t>(block.size(), bytes - sent);
      if (!out.write(std::string_view(block).substr(0, n))) return;
      sent += static_cast<int64_t>(n);
    }
  }

  void reboot() {
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lk(mu);
      st.reboots++;
      bootedAt = Clock::now() + opts.rebootDowntime;
      all = conns;
      changed();
    }
    for (auto& c : all) c->hangUp();
  }

  // ---- Listener and timers ----

  void acceptLoop() {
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
      auto c = std::make_shared<Conn>(*this, fd);
      st.connectionsOpen++;
      conns.push_back(c);
      c->reader = std::thread([this, c] { serve(c); });
    }
  }

  void reapConns() {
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

  void timerLoop() {
    std::unique_lock lk(timerMu);
    for (;;) {
      if (timerStop) return;
      if (timers.empty()) {
        timerCv.wait(lk);
        continue;
      }
      auto first = timers.begin();
      if (Clock::now() < first->first) {
        timerCv.wait_until(lk, first->first);
        continue;
      }
      auto c = first->second.lock();
      timers.erase(first);
      if (!c) continue;
      lk.unlock();
      {
        std::lock_guard clk(c->mu);
        approveLocked(*c);
      }
      lk.lock();
    }
  }

  Status listen() {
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

  Status loadTrusted() {
    if (opts.trustedKeysFile.empty()) return {};
    std::error_code ec;
    if (!fs::exists(opts.trustedKeysFile, ec)) return {};
    std::ifstream f(opts.trustedKeysFile);
    if (!f) return fail(fmt::format("cannot read {}", opts.trustedKeysFile.string()));
    std::string line;
    while (std::getline(f, line)) {
      if (auto blob = keyBlob(line)) {
        if (std::find(trusted.begin(), trusted.end(), *blob) == trusted.end()) {
          trusted.push_back(*blob);
        }
      }
    }
    return {};
  }
};

// ---- Helpers shared by the source files ----

namespace detail {

uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

void putLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string normalizeSpeakerPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

}  // namespace detail

// ---- SpeakerSim ----

SpeakerSim::SpeakerSim(SimOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  impl_->packages = impl_->opts.packages;
}

SpeakerSim::~SpeakerSim() { stop(); }

Status SpeakerSim::start() {
  Impl& s = *impl_;
  std::lock_guard life(s.lifeMu);
  if (s.started) return fail("speaker simulator already started");
  if (s.opts.root.empty()) return fail("speaker simulator needs a root folder");
  std::error_code ec;
  fs::create_directories(s.opts.root / "data/local/tmp", ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", s.opts.root.string(), ec.message()));
  s.opts.root = fs::canonical(s.opts.root, ec);
  if (ec) return fail(fmt::format("root folder: {}", ec.message()));
  if (auto st = s.loadTrusted(); !st) return st;
  if (auto st = s.listen(); !st) {
    if (s.listenFd >= 0) ::close(s.listenFd);
    s.listenFd = -1;
    return st;
  }
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC);
  s.started = true;
  s.acceptor = std::thread([&s] { s.acceptLoop(); });
  s.timer = std::thread([&s] { s.timerLoop(); });
  return {};
}

uint16_t SpeakerSim::port() const { return impl_->boundPort; }

std::string SpeakerSim::address() const {
  return fmt::format("{}:{}", impl_->opts.listenHost, impl_->boundPort);
}

void SpeakerSim::stop() {
  Impl& s = *impl_;
  std::lock_guard life(s.lifeMu);
  if (!s.started || s.stopped) return;
  s.stopped = true;
  uint64_t one = 1;
  (void)!::write(s.wakeFd, &one, sizeof one);
  s.acceptor.join();  // no connection is added after this
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(s.mu);
    all = s.conns;
  }
  // Hang up first: a send blocked on a host that stopped reading (holding a connection's `mu`,
  // perhaps on the timer thread) then fails and lets go.
  for (auto& c : all) c->hangUp();
  {
    std::lock_guard lk(s.timerMu);
    s.timerStop = true;
    s.timerCv.notify_all();
  }
  s.timer.join();
  for (auto& c : all) {
    std::lock_guard lk(c->mu);
    s.kill(*c);
  }
  for (auto& c : all) c->reader.join();
  {
    std::lock_guard lk(s.mu);
    s.conns.clear();
  }
  ::close(s.listenFd);
  ::close(s.wakeFd);
}

void SpeakerSim::setRtt(std::chrono::milliseconds rtt) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.rtt = rtt;
}

void SpeakerSim::setAuth(AuthMode mode, std::chrono::milliseconds approveDelay) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.auth = mode;
  impl_->opts.approveDelay = approveDelay;
}

void SpeakerSim::setIdentity(const SimIdentity& identity) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.identity = identity;
}

void SpeakerSim::setPackages(const std::vector<SimPackage>& packages) {
  std::lock_guard lk(impl_->mu);
  impl_->packages = packages;
  impl_->changed();
}

void SpeakerSim::setFaults(std::vector<CommandFault> faults) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.faults = std::move(faults);
}

void SpeakerSim::setHandshakeFault(HandshakeFault fault) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.handshakeFault = fault;
}

void SpeakerSim::setDropAfterPushBytes(int64_t bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.dropAfterPushBytes = bytes;
}

void SpeakerSim::setFailInstall(const std::string& package, const std::string& word) {
  std::lock_guard lk(impl_->mu);
  if (word.empty()) {
    impl_->opts.failInstall.erase(package);
  } else {
    impl_->opts.failInstall[package] = word;
  }
}

void SpeakerSim::setLowStorage(bool low) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.lowStorage = low;
}

void SpeakerSim::setMaxData(uint32_t maxData) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.maxData = maxData;
}

void SpeakerSim::setRebootDowntime(std::chrono::milliseconds downtime) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.rebootDowntime = downtime;
}

void SpeakerSim::dropConnections() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(impl_->mu);
    all = impl_->conns;
  }
  for (auto& c : all) c->hangUp();
}

int SpeakerSim::approvePendingKeys() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(impl_->mu);
    all = impl_->conns;
  }
  int n = 0;
  for (auto& c : all) {
    std::lock_guard lk(c->mu);
    if (c->phase != Conn::Phase::waitApproval || c->dead) continue;
    impl_->approveLocked(*c);
    n++;
  }
  // Prompts whose connection has gone: the key is allowed for the next connection.
  std::map<std::string, std::string> left;
  {
    std::lock_guard lk(impl_->mu);
    left.swap(impl_->prompts);
  }
  for (auto& [blob, label] : left) {
    impl_->trust(blob, label);
    n++;
  }
  return n;
}

Status SpeakerSim::trustKey(const std::string& keyText) {
  auto blob = keyBlob(keyText);
  if (!blob) return fail("not an ADB public key");
  impl_->trust(*blob, keyLabel(keyText));
  return {};
}

std::vector<std::string> SpeakerSim::trustedKeys() const {
  std::lock_guard lk(impl_->mu);
  return impl_->trusted;
}

std::vector<SimPackage> SpeakerSim::packages() const {
  std::lock_guard lk(impl_->mu);
  return impl_->packages;
}

SimStats SpeakerSim::stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->st;
}

void SpeakerSim::resetStats() {
  std::lock_guard lk(impl_->mu);
  SimStats fresh;
  fresh.connectionsOpen = impl_->st.connectionsOpen;
  fresh.pendingKeys = impl_->st.pendingKeys;
  impl_->st = std::move(fresh);
  impl_->changed();
}

bool SpeakerSim::waitFor(const std::function<bool(const SimStats&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->statsCv.wait_for(lk, timeout, [&] { return pred(impl_->st); });
}

std::optional<std::filesystem::path> SpeakerSim::hostPath(const std::string& speakerPath) const {
  return impl_->hostPath(speakerPath);
}

}  // namespace tolvex::sim
