// The simulated daemon's inner parts, shared by the source files that implement it by concern:
// sim.cc (the public SpeakerSim and its life cycle), transport.cc (listener, connections and
// message framing), handshake.cc (CNXN, AUTH and key approval) and streams.cc (OPEN, stream data,
// the sync service and shell commands). Not for use outside tools/speaker-sim.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "speaker-sim/internal.h"
#include "speaker-sim/sim.h"

namespace tolvex::sim {

using namespace detail;
using Clock = std::chrono::steady_clock;

inline constexpr uint32_t kCnxn = 0x4E584E43;
inline constexpr uint32_t kAuth = 0x48545541;
inline constexpr uint32_t kOpen = 0x4E45504F;
inline constexpr uint32_t kOkay = 0x59414B4F;
inline constexpr uint32_t kWrte = 0x45545257;
inline constexpr uint32_t kClse = 0x45534C43;

inline constexpr uint32_t kAuthToken = 1;
inline constexpr uint32_t kAuthSignature = 2;
inline constexpr uint32_t kAuthPublicKey = 3;

inline constexpr uint32_t kVersionMin = 0x01000000;
inline constexpr uint32_t kVersionSkipChecksum = 0x01000001;
inline constexpr uint32_t kHardLimit = 1 << 20;  // no peer may send more in one message
inline constexpr uint32_t kOldDaemonLimit = 4096;

inline uint32_t checksum(std::string_view data) {
  uint32_t sum = 0;
  for (unsigned char c : data) sum += c;
  return sum;
}

inline std::string header(uint32_t cmd, uint32_t arg0, uint32_t arg1, uint32_t len, uint32_t sum,
                          uint32_t magic) {
  std::string h;
  for (uint32_t v : {cmd, arg0, arg1, len, sum, magic}) putLe32(h, v);
  return h;
}

// The four letters of a command, for error texts.
inline std::string describe(uint32_t cmd) {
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

  std::optional<fs::path> hostPath(const std::string& speakerPath) const;

  // ---- Connections and messages (transport.cc). The senders run with the connection's `mu` held.
  // ----

  Status listen();

  void acceptLoop();

  void reapConns();

  void serve(const std::shared_ptr<Conn>& c);

  void finish(Conn& c);

  bool sendRaw(Conn& c, std::string_view bytes);

  bool send(Conn& c, uint32_t cmd, uint32_t arg0, uint32_t arg1, std::string_view data = {},
            bool corrupt = false);

  // Marks the connection dead and wakes its reader; the reader cleans up.
  void kill(Conn& c);

  static bool readFull(int fd, char* p, size_t n);

  // Reads one message; false when the connection ended or the host broke the framing.
  bool readMsg(Conn& c, Msg& m);

  // True when the next message already waiting on the socket is a WRTE for our stream `id`:
  // the host wrote again before we acknowledged its previous WRTE.
  static bool nextIsWrteFor(Conn& c, uint32_t id);

  void handle(const std::shared_ptr<Conn>& c, const Msg& m);

  // ---- The handshake and key approval (handshake.cc); conn.mu held unless said otherwise. ----

  void onCnxn(Conn& c, const Msg& m);

  void onAuth(const std::shared_ptr<Conn>& c, const Msg& m);

  void onSignature(Conn& c, const Msg& m);

  void onPublicKey(const std::shared_ptr<Conn>& c, const Msg& m);

  void sendCnxn(Conn& c);

  void sendToken(Conn& c);

  // The user allowed the key the connection is waiting with (conn.mu held).
  void approveLocked(Conn& c);

  void trust(const std::string& blob, const std::string& label);

  void dropPending(const std::string& blob);

  Status loadTrusted();

  void timerLoop();

  // ---- Streams, services and commands (streams.cc); conn.mu held except on worker threads. ----

  void onOpen(const std::shared_ptr<Conn>& c, const Msg& m);

  // Acts on a fault matched by an OPEN. False when nothing more is to be done for the OPEN.
  bool applyOpenFault(const std::shared_ptr<Conn>& c, Stream& s, const CommandFault& f);

  void startSync(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s);

  void startWorker(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s,
                   std::function<void()> body);

  void reapWorkers(Conn& c);

  void onOkay(Conn& c, const Msg& m);

  void onWrte(Conn& c, const Msg& m);

  void onClse(Conn& c, const Msg& m);

  // Sends the next piece of a stream, or its CLSE once everything was acknowledged.
  void pump(Conn& c, Stream& s);

  void closeStream(Conn& c, Stream& s);

  void enqueue(Conn& c, Stream& s, std::string_view bytes);

  void runCommand(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s,
                  const std::string& cmd);

  void flood(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s, int64_t bytes);

  void reboot();
};

}  // namespace tolvex::sim
