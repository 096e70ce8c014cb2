#include "speakers/registry.h"

#include "base/json_text.h"

namespace tolvex {

void Speaker::set(const std::function<void(Speaker&)>& change) {
  bool forward = false;
  {
    MutexLock lock(registry->speakersMu);
    change(*this);
    forward = !CiCode.empty() && State == SpeakerState::busy;
  }
  if (forward && registry->listener_ != nullptr) registry->listener_->progressed(*this);
}

Status Speaker::checkCancel() {
  MutexLock lock(registry->speakersMu);
  if (cancel) return fail(errCancel());
  return {};
}

void Speaker::appendLog(const std::string& text) {
  std::string line = clockText(registry->now_());
  line += ' ';
  line += text;
  line += '\n';
  MutexLock lock(registry->speakersMu);
  log.append(std::move(line));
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
  auto sp = std::make_shared<Speaker>();
  sp->IP = ip;
  sp->Port = port;
  sp->Pct = -1;
  sp->registry = this;
  return sp;
}

std::shared_ptr<Speaker> Registry::find(const std::string& ip) {
  MutexLock lock(speakersMu);
  auto it = speakers.find(ip);
  return it == speakers.end() ? nullptr : it->second;
}

bool Registry::busy() {
  MutexLock lock(speakersMu);
  for (const auto& [ip, sp] : speakers) {
    if (sp->State == SpeakerState::busy) return true;
  }
  return false;
}

std::vector<SpeakerFields> Registry::snapshot() {
  std::vector<SpeakerFields> out;
  MutexLock lock(speakersMu);
  out.reserve(speakers.size());
  for (const auto& [ip, sp] : speakers) out.push_back(static_cast<const SpeakerFields&>(*sp));
  return out;
}

SpeakerFields Registry::copy(const Speaker& sp) {
  MutexLock lock(speakersMu);
  return static_cast<const SpeakerFields&>(sp);
}

std::string Registry::logText(const Speaker& sp) {
  MutexLock lock(speakersMu);
  return sp.log.text();
}

std::optional<std::string> Registry::logOf(const std::string& ip) {
  MutexLock lock(speakersMu);
  auto it = speakers.find(ip);
  if (it == speakers.end()) return std::nullopt;
  return it->second->log.text();
}

void Registry::replace(std::shared_ptr<Speaker> record) {
  MutexLock lock(speakersMu);
  std::string ip = record->IP;
  speakers[ip] = std::move(record);
}

bool Registry::replaceUnlessBusy(std::shared_ptr<Speaker> record) {
  MutexLock lock(speakersMu);
  auto& slot = speakers[record->IP];
  if (slot && slot->State == SpeakerState::busy) return false;
  slot = std::move(record);
  return true;
}

ProbeClaim Registry::claimForProbe(const std::string& ip, int64_t port, int64_t seen) {
  MutexLock lock(speakersMu);
  auto& slot = speakers[ip];
  if (!slot) slot = make(ip, port);
  if (slot->State == SpeakerState::busy) return {};
  slot->Port = port;
  slot->Seen = seen;
  return {slot, slot->State, slot->installs};
}

std::shared_ptr<Speaker> Registry::claimForInstall(const InstallAsk& ask) {
  MutexLock lock(speakersMu);
  std::shared_ptr<Speaker> record = ask.record;
  if (!record) {
    auto it = speakers.find(ask.ip);
    if (it != speakers.end()) record = it->second;
  }
  if (!record || !acceptInstall(*record, ask)) return nullptr;
  return record;
}

bool Registry::acceptInstall(Speaker& sp, const InstallAsk& ask) {
  bool support = ask.record != nullptr;
  if (sp.State == SpeakerState::busy) return false;
  if (support && sp.ciReq != ask.supportReq) return false;
  sp.State = SpeakerState::busy;
  ++sp.installs;
  sp.cancel = false;
  sp.log.newSection();
  if (!support && !requestInProgress(sp.CiSt)) {
    sp.CiCode.clear();
    sp.CiSt.clear();
    sp.CiMsg.clear();
  }
  return true;
}

SupportClaim Registry::claimForSupport(const std::string& ip) {
  MutexLock lock(speakersMu);
  auto it = speakers.find(ip);
  if (it == speakers.end() || it->second->State == SpeakerState::busy) return {};
  Speaker& sp = *it->second;
  bool open = sp.CiCode.empty() ? sp.CiSt == SupportState::filing : !requestClosed(sp.CiSt);
  if (open) return {};
  sp.CiCode.clear();
  sp.CiSt = SupportState::filing;
  return {it->second, ++sp.ciReq};
}

void Registry::markOffline(const std::set<std::string>& seen, int64_t at, int64_t maxAge) {
  MutexLock lock(speakersMu);
  for (auto& [ip, sp] : speakers) {
    if (seen.contains(ip)) continue;
    if (sp->State == SpeakerState::busy || sp->State == SpeakerState::done) continue;
    if (at - sp->Seen > maxAge) sp->State = SpeakerState::offline;
  }
}

}  // namespace tolvex
