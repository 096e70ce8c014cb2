// Operations of the registry and its records written as src/speakers/registry.cc writes them,
// each beside a fault that must not build: clang's thread-safety analysis refuses a guarded
// field or log used without speakersMu, and the language refuses a record's fields to anyone
// but the record and its registry. The check "thread_safety" (cmake/check_thread_safety.cmake)
// compiles this file, never links it: once as it stands, which must build, and once with each
// fault's macro defined, which must fail for that fault.
#include "speakers/registry.h"

namespace tolvex {

// FIELD_READ_WITHOUT_LOCK: a record's field read outside set, without the lock.
Status Speaker::checkCancel() {
#ifndef FIELD_READ_WITHOUT_LOCK
  MutexLock lock(registry_->speakersMu);
#endif
  if (fields_.cancel) return fail(errCancel());
  return {};
}

// CHANGE_WITHOUT_LOCK: set handing the fields to its change without the lock.
void Speaker::set(const std::function<void(SpeakerFields&)>& change) {
  bool forward = false;
  {
#ifndef CHANGE_WITHOUT_LOCK
    MutexLock lock(registry_->speakersMu);
#endif
    change(fields_);
    forward = !fields_.CiCode.empty() && fields_.State == SpeakerState::busy;
  }
  if (forward && registry_->listener_ != nullptr) registry_->listener_->progressed(*this);
}

// LOG_WITHOUT_LOCK: a line appended to the log without the lock.
void Speaker::appendLog(const std::string& text) {
  std::string line = clockText(registry_->now_());
  line += ' ';
  line += text;
  line += '\n';
#ifndef LOG_WITHOUT_LOCK
  MutexLock lock(registry_->speakersMu);
#endif
  log_.append(std::move(line));
}

// FIELD_WRITE_WITHOUT_LOCK: a fresh record's field written outside set, before it is shared.
std::shared_ptr<Speaker> Registry::make(const std::string& ip, int64_t port) {
  std::shared_ptr<Speaker> sp(new Speaker(*this, ip, port));
#ifdef FIELD_WRITE_WITHOUT_LOCK
  sp->fields_.State = SpeakerState::closed;
#endif
  return sp;
}

// MAP_WITHOUT_LOCK: the registry's map read without its lock.
bool Registry::busy() {
#ifndef MAP_WITHOUT_LOCK
  MutexLock lock(speakersMu);
#endif
  for (const auto& [ip, sp] : speakers) {
    sp->guardedBy(*this);
    if (sp->fields_.State == SpeakerState::busy) return true;
  }
  return false;
}

// RECORD_NOT_CHECKED: a record's field written under the registry's lock, without checking that
// the record is one of this registry's, whose lock that is.
void Registry::markOffline(const std::set<std::string>& seen, int64_t at, int64_t maxAge) {
  MutexLock lock(speakersMu);
  for (auto& [ip, sp] : speakers) {
    if (seen.contains(ip)) continue;
#ifndef RECORD_NOT_CHECKED
    sp->guardedBy(*this);
#endif
    SpeakerFields& f = sp->fields_;
    if (f.State == SpeakerState::busy || f.State == SpeakerState::done) continue;
    if (at - f.Seen > maxAge) f.State = SpeakerState::offline;
  }
}

// LOG_UNDER_LOCK: a registry operation that logs while it holds the lock, which logf takes.
SupportClaim Registry::claimForSupport(const std::string& ip) {
  MutexLock lock(speakersMu);
  auto it = speakers.find(ip);
  if (it == speakers.end()) return {};
  it->second->guardedBy(*this);
  SpeakerFields& f = it->second->fields_;
  if (f.State == SpeakerState::busy) return {};
  bool open = f.CiCode.empty() ? f.CiSt == SupportState::filing : !requestClosed(f.CiSt);
  if (open) return {};
#ifdef LOG_UNDER_LOCK
  it->second->logf("support request");
#endif
  f.CiCode.clear();
  f.CiSt = SupportState::filing;
  return {it->second, ++f.ciReq};
}

}  // namespace tolvex

// FIELD_OUTSIDE_REGISTRY: a task reading a record's field directly, not through set or update.
// The fields are private to the record and its registry.
namespace tolvex::fixture {

bool idle(Speaker& sp) {
#ifdef FIELD_OUTSIDE_REGISTRY
  return sp.fields_.State != SpeakerState::busy;
#else
  return sp.update([](SpeakerFields& s) { return s.State != SpeakerState::busy; });
#endif
}

}  // namespace tolvex::fixture
