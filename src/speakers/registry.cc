#include "speakers/registry.h"

#include <cstdlib>

#include "base/json_text.h"

namespace tolvex {

Speaker::Speaker(Registry& registry, const std::string& ip, int64_t port)
    : registry_(&registry), ip_(ip) {
  fields_.IP = ip;
  fields_.Port = port;
  fields_.Pct = -1;
}

void Speaker::set(const std::function<void(SpeakerFields&)>& change) {
  bool forward = false;
  {
    MutexLock lock(registry_->speakersMu);
    change(fields_);
    forward = !fields_.CiCode.empty() && fields_.State == SpeakerState::busy;
  }
  if (forward && registry_->listener_ != nullptr) registry_->listener_->progressed(*this);
}

Status Speaker::checkCancel() {
  MutexLock lock(registry_->speakersMu);
  if (fields_.cancel) return fail(errCancel());
  return {};
}

void Speaker::appendLog(const std::string& text) {
  std::string line = clockText(registry_->now_());
  line += ' ';
  line += text;
  line += '\n';
  MutexLock lock(registry_->speakersMu);
  log_.append(std::move(line));
}

void Speaker::guardedBy(const Registry& registry) const {
  if (registry_ != &registry) std::abort();
}

void SpeakerFields::appendJson(std::string& out) const {
  auto text = [&out](std::string_view key, std::string_view v) {
    out += key;
    appendJsonString(out, v);
  };
  auto number = [&out](std::string_view key, int64_t v) {
    out += key;
    appendJsonInt(out, v);
  };
  auto flag = [&out](std::string_view key, bool v) {
    out += key;
    appendJsonBool(out, v);
  };
  text("{\"ip\":", IP);
  number(",\"port\":", Port);
  text(",\"model\":", Model);
  text(",\"serial\":", Serial);
  text(",\"mac\":", Mac);
  number(",\"sdk\":", SDK);
  flag(",\"root\":", Root);
  flag(",\"supported\":", Supp);
  text(",\"appVer\":", AppVer);
  text(",\"state\":", State.text());
  text(",\"step\":", Step.text());
  text(",\"stepArg\":", StepArg);
  text(",\"sub\":", Sub.text());
  number(",\"pct\":", Pct);
  text(",\"speed\":", Speed);
  text(",\"err\":", Err.text());
  text(",\"errArg\":", ErrArg);
  number(",\"seen\":", Seen);
  number(",\"start\":", Start);
  number(",\"end\":", End);
  number(",\"upgrades\":", Upgrades);
  text(",\"ciCode\":", CiCode);
  text(",\"ciSt\":", CiSt.text());
  text(",\"ciMsg\":", CiMsg);
  text(",\"ciErr\":", CiErr);
  out += '}';
}

std::shared_ptr<Speaker> Registry::make(const std::string& ip, int64_t port) {
  return std::shared_ptr<Speaker>(new Speaker(*this, ip, port));
}

std::shared_ptr<Speaker> Registry::find(const std::string& ip) {
  MutexLock lock(speakersMu);
  auto it = speakers.find(ip);
  return it == speakers.end() ? nullptr : it->second;
}

bool Registry::busy() {
  MutexLock lock(speakersMu);
  for (const auto& [ip, sp] : speakers) {
    sp->guardedBy(*this);
    if (sp->fields_.State == SpeakerState::busy) return true;
  }
  return false;
}

std::vector<SpeakerFields> Registry::snapshot() {
  std::vector<SpeakerFields> out;
  MutexLock lock(speakersMu);
  out.reserve(speakers.size());
  for (const auto& [ip, sp] : speakers) {
    sp->guardedBy(*this);
    out.push_back(sp->fields_);
  }
  return out;
}

SpeakerFields Registry::copy(const Speaker& sp) {
  MutexLock lock(speakersMu);
  sp.guardedBy(*this);
  return sp.fields_;
}

std::string Registry::logText(const Speaker& sp) {
  MutexLock lock(speakersMu);
  sp.guardedBy(*this);
  return sp.log_.text();
}

std::optional<std::string> Registry::logOf(const std::string& ip) {
  MutexLock lock(speakersMu);
  auto it = speakers.find(ip);
  if (it == speakers.end()) return std::nullopt;
  const Speaker& sp = *it->second;
  sp.guardedBy(*this);
  return sp.log_.text();
}

namespace {

// Whether `s` has a support request open: filing (no code yet, CiSt "new") or not yet ended.
bool requestOpen(const SpeakerFields& s) {
  return s.CiCode.empty() ? s.CiSt == SupportState::filing : !requestClosed(s.CiSt);
}

// Moves the open support request of `from` to `to`, which takes its place in the map.
void moveRequest(SpeakerFields& from, SpeakerFields& to) {
  if (from.ciReq == 0 || !requestOpen(from)) return;
  to.CiCode = from.CiCode;
  to.CiSt = from.CiSt;
  to.CiMsg = from.CiMsg;
  to.CiErr = from.CiErr;
  to.ciT = from.ciT;
  to.ciLastKey = from.ciLastKey;
  to.ciLastAt = from.ciLastAt;
  to.ciDropped = from.ciDropped;
  to.ciReq = from.ciReq;
  from.ciReq = 0;
}

}  // namespace

void Registry::store(std::shared_ptr<Speaker> record) {
  auto& slot = speakers[record->ip()];
  if (slot && slot != record) {
    slot->guardedBy(*this);
    record->guardedBy(*this);
    moveRequest(slot->fields_, record->fields_);
  }
  slot = std::move(record);
}

void Registry::replace(std::shared_ptr<Speaker> record) {
  MutexLock lock(speakersMu);
  store(std::move(record));
}

bool Registry::replaceUnlessBusy(std::shared_ptr<Speaker> record) {
  MutexLock lock(speakersMu);
  auto it = speakers.find(record->ip());
  if (it != speakers.end()) {
    it->second->guardedBy(*this);
    if (it->second->fields_.State == SpeakerState::busy) return false;
  }
  store(std::move(record));
  return true;
}

std::shared_ptr<Speaker> Registry::requestRecord(const std::string& ip, uint64_t req) {
  MutexLock lock(speakersMu);
  auto it = speakers.find(ip);
  if (it == speakers.end() || req == 0) return nullptr;
  it->second->guardedBy(*this);
  if (it->second->fields_.ciReq != req) return nullptr;
  return it->second;
}

ProbeClaim Registry::claimForProbe(const std::string& ip, int64_t port, int64_t seen) {
  MutexLock lock(speakersMu);
  auto& slot = speakers[ip];
  if (!slot) slot = make(ip, port);
  slot->guardedBy(*this);
  SpeakerFields& f = slot->fields_;
  if (f.State == SpeakerState::busy) return {};
  f.Port = port;
  f.Seen = seen;
  return {slot, f.State, f.installs};
}

std::shared_ptr<Speaker> Registry::claimForInstall(const InstallAsk& ask) {
  MutexLock lock(speakersMu);
  auto it = speakers.find(ask.ip);
  if (it == speakers.end() || !acceptInstall(*it->second, ask)) return nullptr;
  return it->second;
}

bool Registry::acceptInstall(Speaker& sp, const InstallAsk& ask) {
  sp.guardedBy(*this);
  SpeakerFields& f = sp.fields_;
  bool support = ask.supportReq != 0;
  if (f.State == SpeakerState::busy) return false;
  if (support && f.ciReq != ask.supportReq) return false;
  f.State = SpeakerState::busy;
  ++f.installs;
  f.cancel = false;
  sp.log_.newSection();
  if (!support && !requestInProgress(f.CiSt)) {
    // A finished request does not carry over to the user's install, nor may its task (still in
    // its closing watch, or with a poll on its way) take this install for its own.
    f.CiCode.clear();
    f.CiSt.clear();
    f.CiMsg.clear();
    f.ciReq = 0;
  }
  return true;
}

SupportClaim Registry::claimForSupport(const std::string& ip) {
  MutexLock lock(speakersMu);
  auto it = speakers.find(ip);
  if (it == speakers.end()) return {};
  it->second->guardedBy(*this);
  SpeakerFields& f = it->second->fields_;
  if (f.State == SpeakerState::busy) return {};
  if (requestOpen(f)) return {};
  f.CiCode.clear();
  f.CiSt = SupportState::filing;
  f.ciReq = ++lastRequest_;
  return {it->second, f.ciReq};
}

void Registry::markOffline(const std::set<std::string>& seen, int64_t at, int64_t maxAge) {
  MutexLock lock(speakersMu);
  for (auto& [ip, sp] : speakers) {
    if (seen.contains(ip)) continue;
    sp->guardedBy(*this);
    SpeakerFields& f = sp->fields_;
    if (f.State == SpeakerState::busy || f.State == SpeakerState::done) continue;
    if (at - f.Seen > maxAge) f.State = SpeakerState::offline;
  }
}

}  // namespace tolvex
