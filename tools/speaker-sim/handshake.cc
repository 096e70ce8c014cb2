// The simulated daemon's handshake: CNXN, AUTH tokens and signatures, and the user's approval
// of a new host key, at once, after a delay or by hand.
#include <algorithm>
#include <fstream>

#include "speaker-sim/daemon.h"

namespace tolvex::sim {

namespace {

// The banner of a CNXN when the options give none.
std::string defaultBanner(const SimIdentity& id) {
  std::string b = "device::ro.product.name=" + id.model + ";ro.product.model=" + id.model +
                  ";ro.product.device=" + id.model + ";";
  b.push_back('\0');
  return b;
}

}  // namespace

void SpeakerSim::Impl::sendCnxn(Conn& c) {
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

void SpeakerSim::Impl::sendToken(Conn& c) {
  c.token = randomBytes(20);
  {
    std::lock_guard lk(mu);
    st.tokensSent++;
    changed();
  }
  send(c, kAuth, kAuthToken, 0, c.token);
}

void SpeakerSim::Impl::onCnxn(Conn& c, const Msg& m) {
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

void SpeakerSim::Impl::onAuth(const std::shared_ptr<Conn>& c, const Msg& m) {
  if (c->phase != Conn::Phase::waitSignature && c->phase != Conn::Phase::waitApproval) return;
  if (m.arg0 == kAuthSignature) return onSignature(*c, m);
  if (m.arg0 == kAuthPublicKey) return onPublicKey(c, m);
}

void SpeakerSim::Impl::onSignature(Conn& c, const Msg& m) {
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

void SpeakerSim::Impl::onPublicKey(const std::shared_ptr<Conn>& c, const Msg& m) {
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

void SpeakerSim::Impl::approveLocked(Conn& c) {
  if (c.phase != Conn::Phase::waitApproval || c.dead) return;
  bool always;
  {
    std::lock_guard lk(mu);
    always = opts.alwaysAllow;
  }
  if (always) {
    trust(c.pendingBlob, c.pendingLabel);
  } else {
    std::lock_guard lk(mu);
    prompts.erase(c.pendingBlob);  // answered, for this connection only
  }
  dropPending(c.pendingBlob);
  sendCnxn(c);
}

void SpeakerSim::Impl::trust(const std::string& blob, const std::string& label) {
  std::lock_guard lk(mu);
  prompts.erase(blob);
  if (std::find(trusted.begin(), trusted.end(), blob) != trusted.end()) return;
  trusted.push_back(blob);
  if (opts.trustedKeysFile.empty()) return;
  std::ofstream f(opts.trustedKeysFile, std::ios::app);
  f << blob << (label.empty() ? "" : " ") << label << "\n";
}

void SpeakerSim::Impl::timerLoop() {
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

Status SpeakerSim::Impl::loadTrusted() {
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

}  // namespace tolvex::sim
