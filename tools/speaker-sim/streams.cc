// The simulated daemon's streams: services opened by the host, stream data with stop-and-wait
// acknowledgements, the sync service and shell commands on worker threads.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "speaker-sim/daemon.h"

namespace tolvex::sim {

namespace {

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

void SpeakerSim::Impl::pump(Conn& c, Stream& s) {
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

void SpeakerSim::Impl::closeStream(Conn& c, Stream& s) {
  s.closed = true;
  s.cancel();
  c.cv.notify_all();
  c.streams.erase(s.id);  // may destroy `s`
}

void SpeakerSim::Impl::enqueue(Conn& c, Stream& s, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = std::min<size_t>(bytes.size(), c.sendLimit);
    s.outq.emplace_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  pump(c, s);
}

void SpeakerSim::Impl::onOpen(const std::shared_ptr<Conn>& c, const Msg& m) {
  if (c->phase != Conn::Phase::ready) {
    protocolError("OPEN before the connection was ready");
    return;
  }
  std::string service = m.data.substr(0, m.data.find('\0'));
  std::optional<CommandFault> fault;
  {
    std::lock_guard lk(mu);
    st.services.push_back(service);
    if (service.starts_with("shell:")) {
      st.commands.push_back(service.substr(6));
      SimEvent e;
      e.text = service.substr(6);
      st.events.push_back(std::move(e));
    }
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

bool SpeakerSim::Impl::applyOpenFault(const std::shared_ptr<Conn>& c, Stream& s,
                                      const CommandFault& f) {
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

void SpeakerSim::Impl::startSync(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s) {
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
    st.peakPushesAtOnce = std::max(st.peakPushesAtOnce, ++st.pushesAtOnce);
    changed();
  };
  cb.onPushEnd = [this, sp](const PushRecord& r) {
    std::lock_guard lk(mu);
    if (sp->pushIndex < st.pushes.size()) st.pushes[sp->pushIndex] = r;
    st.bytesPushed[r.path] += r.bytes;
    st.pushesAtOnce--;
    SimEvent e;
    e.kind = SimEvent::Kind::pushed;
    e.path = r.path;
    e.bytes = r.bytes;
    e.ok = r.ok;
    st.events.push_back(std::move(e));
    changed();
  };
  s->sync = std::make_unique<SyncSession>(std::move(cb));
}

void SpeakerSim::Impl::startWorker(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s,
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

void SpeakerSim::Impl::reapWorkers(Conn& c) {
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

void SpeakerSim::Impl::onOkay(Conn& c, const Msg& m) {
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

void SpeakerSim::Impl::onWrte(Conn& c, const Msg& m) {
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

void SpeakerSim::Impl::onClse(Conn& c, const Msg& m) {
  auto it = c.streams.find(m.arg1);
  if (it == c.streams.end()) return;  // the answer to our own CLSE, or late
  auto s = it->second;
  send(c, kClse, s->id, s->remote);
  closeStream(c, *s);
}

namespace {

using Impl = SpeakerSim::Impl;

// Where a shell command's output goes: its stream, through the terminal, with stop-and-wait.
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
  void installPackage(const SimPackage& pkg, const std::string& from) override {
    bool digest;
    {
      std::lock_guard lk(sim_.mu);
      digest = sim_.opts.recordPackageDigests;
    }
    SimEvent e;
    e.kind = SimEvent::Kind::installed;
    e.text = pkg.name;
    e.path = from;
    if (auto file = sim_.hostPath(from)) {
      std::error_code ec;
      e.bytes = static_cast<int64_t>(fs::file_size(*file, ec));
      if (digest) e.digest = fileSha256(*file);
    }
    std::lock_guard lk(sim_.mu);
    sim_.st.events.push_back(std::move(e));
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

}  // namespace

void SpeakerSim::Impl::runCommand(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s,
                                  const std::string& cmd) {
  StreamSink out(*this, *c, *s);
  Host host(*this, *s);
  runShell(cmd, host, out);
}

void SpeakerSim::Impl::flood(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s,
                             int64_t bytes) {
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

void SpeakerSim::Impl::reboot() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(mu);
    st.reboots++;
    SimEvent e;
    e.kind = SimEvent::Kind::rebooted;
    st.events.push_back(std::move(e));
    bootedAt = Clock::now() + opts.rebootDowntime;
    all = conns;
    changed();
  }
  for (auto& c : all) c->hangUp();
}

}  // namespace tolvex::sim
