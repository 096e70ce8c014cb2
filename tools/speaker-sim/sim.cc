// The simulated speaker: its life cycle, its settings and the records tests read. The daemon's
// work is split by concern over transport.cc, handshake.cc and streams.cc (see daemon.h).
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

#include "speaker-sim/daemon.h"

namespace tolvex::sim {

std::optional<fs::path> SpeakerSim::Impl::hostPath(const std::string& speakerPath) const {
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

void SpeakerSim::setMaxConnections(int maxConnections) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.maxConnections = maxConnections;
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
  // Prompts whose connection has gone: the key is allowed for the next connection (unless it
  // is allowed once only, which is for a connection no longer there).
  std::map<std::string, std::string> left;
  bool always;
  {
    std::lock_guard lk(impl_->mu);
    left.swap(impl_->prompts);
    always = impl_->opts.alwaysAllow;
  }
  for (auto& [blob, label] : left) {
    if (always) impl_->trust(blob, label);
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
  fresh.pushesAtOnce = impl_->st.pushesAtOnce;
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
