#include "speakers/registry.h"

#include "platform/time.h"

namespace tolvex {

void Speaker::set(const std::function<void(Speaker&)>& change) {
  bool forward = false;
  {
    std::lock_guard lock(registry->speakersMu);
    change(*this);
    forward = !CiCode.empty() && State == "busy";
  }
  if (forward) registry->ciLog(*this);
}

Status Speaker::checkCancel() {
  std::lock_guard lock(registry->speakersMu);
  if (cancel) return fail(fatal("cancel", ""));
  return {};
}

void Speaker::appendLog(const std::string& text) {
  std::string line = clockText(std::chrono::system_clock::now());
  line += ' ';
  line += text;
  line += '\n';
  std::lock_guard lock(registry->speakersMu);
  log += line;
}

nlohmann::ordered_json SpeakerFields::toJson() const {
  nlohmann::ordered_json j;
  j["ip"] = IP;
  j["port"] = Port;
  j["model"] = Model;
  j["serial"] = Serial;
  j["mac"] = Mac;
  j["sdk"] = SDK;
  j["root"] = Root;
  j["supported"] = Supp;
  j["appVer"] = AppVer;
  j["state"] = State;
  j["step"] = Step;
  j["stepArg"] = StepArg;
  j["sub"] = Sub;
  j["pct"] = Pct;
  j["speed"] = Speed;
  j["err"] = Err;
  j["errArg"] = ErrArg;
  j["seen"] = Seen;
  j["start"] = Start;
  j["end"] = End;
  j["upgrades"] = Upgrades;
  j["ciCode"] = CiCode;
  j["ciSt"] = CiSt;
  j["ciMsg"] = CiMsg;
  j["ciErr"] = CiErr;
  return j;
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
  std::lock_guard lock(speakersMu);
  auto it = speakers.find(ip);
  return it == speakers.end() ? nullptr : it->second;
}

bool Registry::busy() {
  std::lock_guard lock(speakersMu);
  for (const auto& [ip, sp] : speakers) {
    if (sp->State == "busy") return true;
  }
  return false;
}

std::vector<SpeakerFields> Registry::snapshot() {
  std::vector<SpeakerFields> out;
  std::lock_guard lock(speakersMu);
  out.reserve(speakers.size());
  for (const auto& [ip, sp] : speakers) out.push_back(static_cast<const SpeakerFields&>(*sp));
  return out;
}

std::string clockText(std::chrono::system_clock::time_point t) {
  std::tm tm = platform::localTime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tolvex
