// The speaker registry: one record per speaker, the map that holds them, and the one lock that
// guards both.
//
// Every field of every Speaker, the map and every speaker's log are guarded by the registry's
// private lock `speakersMu`, which never leaves this folder. A record's fields and log are
// private to it and marked as guarded by that lock, so clang's thread-safety analysis refuses any
// use of them without it. Changes go through Speaker::set (which tells the registry's progress
// listener afterwards), Speaker::update, Speaker::logf and Speaker::checkCancel, which hand a
// change the record's fields under the lock; record creation, the acceptance of an install (the
// one way into one, for the page and for a support request), the acceptance of a support request
// and the sweep's "offline" mark are named operations of Registry, each done under the lock in
// one go. Every operation takes the lock only for field copies and writes, never across I/O or a
// wait.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/coded.h"
#include "base/error.h"
#include "base/mutex.h"
#include "speakers/log.h"
#include "speakers/vocabulary.h"

namespace tolvex {

class Registry;
class Speaker;

// The fields of one speaker record, without its log: what Speaker::set and Speaker::update hand a
// change under the registry's lock, and the plain copy that snapshots and the state document
// use. Fields with an upper-case name reach the state document under the JSON key noted beside
// them, in this order; lower-case fields never leave the program.
struct SpeakerFields {
  std::string IP;             // "ip": dotted IPv4; the registry key; set at creation, never changed
  int64_t Port = 0;           // "port": the ADB port that answered
  std::string Model;          // "model"
  std::string Serial;         // "serial"
  std::string Mac;            // "mac"
  int64_t SDK = 0;            // "sdk"
  bool Root = false;          // "root"
  bool Supp = false;          // "supported"
  std::string AppVer;         // "appVer"
  Coded<SpeakerState> State;  // "state"
  Coded<InstallStep> Step;    // "step"
  std::string StepArg;        // "stepArg"
  Coded<SubStep> Sub;         // "sub"
  int64_t Pct = 0;            // "pct": 0..100, or -1 when the step has no percentage
  std::string Speed;          // "speed"
  Coded<FailCode> Err;        // "err": the last install's failure code
  std::string ErrArg;         // "errArg"
  int64_t Seen = 0;           // "seen": Unix seconds
  int64_t Start = 0;          // "start": Unix seconds
  int64_t End = 0;            // "end": Unix seconds
  int64_t Upgrades = 0;       // "upgrades"
  std::string CiCode;         // "ciCode"
  Coded<SupportState> CiSt;   // "ciSt"
  std::string CiMsg;          // "ciMsg"
  std::string CiErr;          // "ciErr"
  std::string ciT;            // support request token
  std::string ciLastKey;      // Step|StepArg|Sub of the last progress line queued
  std::chrono::steady_clock::time_point ciLastAt{};
  // Progress lines dropped on a full queue and not yet told of in a line that was queued.
  int64_t ciDropped = 0;
  bool cancel = false;   // the support staff asked to cancel the install
  int64_t installs = 0;  // installs accepted for this record (Registry::claimForInstall)
  // The number of the record's support request (Registry::claimForSupport; 0: none). A request
  // acts on the record, and writes its support fields, only while the record holds its number:
  // a newer request retires it, and a fresh record that takes the record's place takes its open
  // request along (Registry::replace).
  uint64_t ciReq = 0;

  // Appends the keyed fields to `out` as one JSON object, keys in field order, written as
  // base/json_text.h writes JSON. Caller holds speakersMu or owns a copy.
  void appendJson(std::string& out) const;
};

// Told of the changes that Speaker::set makes, so that an install's progress can be forwarded
// to the support server (the assisted upgrade's progress lines). A registry is constructed with
// at most one, which it does not own and which must outlive it.
//
// Speaker::set calls `progressed` once after its change, at most once per set, when the change
// leaves the record with an open support request (CiCode not empty) and "busy": so every set
// that a step makes while the support staff follow it may become one line on their screen, and
// a step that is one change must be one set. It is called on the thread that called set, with
// speakersMu released; it may take speakersMu itself. It should not wait: set is called by the
// install with a connection's `mu` held (the program's listener drops a line rather than wait for
// room in its queue).
class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  virtual void progressed(Speaker& speaker) = 0;
};

// Who asks for an install of the registered record of an IP: the page, or a support request,
// while the record still holds that request.
struct InstallAsk {
  std::string ip;
  uint64_t supportReq = 0;  // a support request's number (Registry::claimForSupport); 0: the page

  static InstallAsk fromPage(std::string ip) { return {std::move(ip), 0}; }
  static InstallAsk fromSupport(std::string ip, uint64_t req) { return {std::move(ip), req}; }
};

// An accepted support request: the record and the request's number (its ciReq).
struct SupportClaim {
  std::shared_ptr<Speaker> speaker;  // null when the request was refused
  uint64_t req = 0;
};

// What a probe starts from: the record it works on, and the State that record had before.
struct ProbeClaim {
  std::shared_ptr<Speaker> speaker;  // null when the record is "busy": the probe leaves it alone
  Coded<SpeakerState> previous;      // State before the probe
  int64_t installs = 0;              // the record's `installs` when the probe started

  // Whether `s` still is as the probe found it: the same State, and no install accepted in the
  // meantime (an install may have begun and ended while the probe ran). Only then may the
  // probe's outcome be written. Caller holds speakersMu (call it inside Speaker::set).
  bool stillHolds(const SpeakerFields& s) const {
    return s.State == previous && s.installs == installs;
  }
};

// The registry of all speakers.
class Registry {
 public:
  // An empty registry whose Speaker::set tells `listener` (none: nothing is forwarded), and
  // whose log lines start with the local time of day of `now`. Both stay as given.
  explicit Registry(ProgressListener* listener = nullptr, Clock now = unixNow)
      : listener_(listener), now_(std::move(now)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A new record for `ip` belonging to this registry, with Port `port` and Pct -1. Not inserted.
  std::shared_ptr<Speaker> make(const std::string& ip, int64_t port);

  // The record for `ip`, or nullptr. Takes speakersMu.
  std::shared_ptr<Speaker> find(const std::string& ip) EXCLUDES(speakersMu);

  // True when any record's State is exactly "busy". Takes speakersMu for the whole visit.
  bool busy() EXCLUDES(speakersMu);

  // Copies of every record, without their logs, in map order. Takes speakersMu once.
  std::vector<SpeakerFields> snapshot() EXCLUDES(speakersMu);

  // A copy of the fields of `sp` (a record of this registry, in the map or not), without its
  // log. Takes speakersMu.
  SpeakerFields copy(const Speaker& sp) EXCLUDES(speakersMu);

  // The whole log of `sp`, copied under speakersMu (a bounded copy: see SpeakerLog).
  std::string logText(const Speaker& sp) EXCLUDES(speakersMu);

  // The whole log of the record of `ip`, copied under speakersMu (a bounded copy: see
  // SpeakerLog); nullopt when there is none.
  std::optional<std::string> logOf(const std::string& ip) EXCLUDES(speakersMu);

  // Stores `record` (made by `make`) under its IP in place of any earlier record, which lives on
  // while a task holds it, but is no longer any request's: an open support request of the earlier
  // record (filing or not yet ended, as claimForSupport tells) moves to `record` with its fields
  // (CiCode, CiSt, CiMsg, CiErr, the token, its number and its progress lines' memory), so the page
  // goes on showing it and the request goes on acting on what the page shows. Takes speakersMu.
  void replace(std::shared_ptr<Speaker> record) EXCLUDES(speakersMu);

  // Like `replace`, in one visit under speakersMu, except that a "busy" record stays: an install
  // owns it. Returns whether `record` was stored. So an install always runs on a record of the
  // map, which `busy` sees.
  bool replaceUnlessBusy(std::shared_ptr<Speaker> record) EXCLUDES(speakersMu);

  // The record of `ip` while it holds support request `req`, or nullptr: a newer request has
  // retired that one, or the record that held it was replaced while the request had ended. The
  // one way a request finds the record it acts on. Takes speakersMu.
  std::shared_ptr<Speaker> requestRecord(const std::string& ip, uint64_t req) EXCLUDES(speakersMu);

  // The start of a probe of `ip` on `port` at Unix second `seen`, in one visit under speakersMu:
  // inserts a record made by `make` when the IP is new; leaves a "busy" record unchanged (the
  // result then has no speaker); otherwise sets Port and Seen and returns the State and the
  // count of installs it had.
  ProbeClaim claimForProbe(const std::string& ip, int64_t port, int64_t seen) EXCLUDES(speakersMu);

  // The acceptance of an install, the one way into one, for the page and for a support request
  // alike, in one visit under speakersMu: when the registered record of the IP exists, is not
  // "busy" and, for a support request, still holds that request (its ciReq), marks it
  // "busy", counts it in `installs` (so that a probe that read the record before drops its
  // outcome: ProbeClaim), clears `cancel` and opens a new section of its log. An ask of the page
  // also clears a finished support request: CiCode, CiSt and CiMsg, and retires it (ciReq 0: its
  // task, which may still be polling, then no longer finds the record), unless the request is in
  // progress (requestInProgress; the install is then reported under its code); a support
  // request's own install keeps them. Returns the record; nullptr when refused, with nothing
  // changed. Tells no listener: the install's first set publishes its start.
  std::shared_ptr<Speaker> claimForInstall(const InstallAsk& ask) EXCLUDES(speakersMu);

  // The acceptance of a support request for `ip`, in one visit under speakersMu: when the record
  // exists, is not "busy" and has no request open (CiCode empty and CiSt not "new", or CiSt one of
  // "done", "fail", "cancel", "error", "gone"), sets CiCode empty and CiSt "new", gives the
  // request a number no other request of the registry has had, stores it in ciReq (retiring any
  // earlier request of the record) and returns the record with that number. Otherwise changes
  // nothing and returns no record. No progress line is queued.
  SupportClaim claimForSupport(const std::string& ip) EXCLUDES(speakersMu);

  // The sweep's end, in one visit under speakersMu: every record whose IP is not in `seen`, that
  // is neither "busy" nor "done", and whose Seen is more than `maxAge` seconds before Unix
  // second `at` becomes "offline".
  void markOffline(const std::set<std::string>& seen, int64_t at, int64_t maxAge)
      EXCLUDES(speakersMu);

 private:
  friend class Speaker;

  // The acceptance of claimForInstall on a record it has found. Caller holds speakersMu.
  bool acceptInstall(Speaker& sp, const InstallAsk& ask) REQUIRES(speakersMu);
  // Puts `record` in the map, taking the open request of the record it replaces along.
  void store(std::shared_ptr<Speaker> record) REQUIRES(speakersMu);

  ProgressListener* const listener_;
  const Clock now_;

  // Guards `speakers`, every field of every Speaker and every log (Speaker's fields_ and log_
  // name it). Never held across I/O or a wait. May be taken while holding an Adb connection's
  // `mu` or a download lock, never the reverse, and never together with `packMu`. Plain and not
  // re-entrant.
  Mutex speakersMu;
  // IP text -> record. Records are never removed; add-by-IP may put a fresh record in place of
  // an older one, which lives on while a task still holds it.
  std::map<std::string, std::shared_ptr<Speaker>> speakers GUARDED_BY(speakersMu);
  // The number of the newest support request accepted for any record.
  uint64_t lastRequest_ GUARDED_BY(speakersMu) = 0;
};

// One speaker: its fields and its log, both guarded by the lock of the registry it belongs to
// and reached only through the operations below (and the registry's own, under its lock). Made
// by Registry::make; shared by the registry and the tasks that work on it. Any thread may call
// these; none of them may be called with speakersMu held (a change given to set or update runs
// under it and must call none of them).
class Speaker {
 public:
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  // The speaker's IP, its key in the registry. Fixed at creation (no change writes IP), so it is
  // read without the lock.
  const std::string& ip() const { return ip_; }

  // The registry this record belongs to; fixed at creation. Not owned.
  Registry& registry() const { return *registry_; }

  // Runs `change` on this record's fields while holding speakersMu. Afterwards, with the lock
  // released, tells the registry's ProgressListener (above) when the record has an open support
  // request (CiCode not empty) and is "busy": one set, at most one progress line. `change` must
  // not call set, update, logf, checkCancel or ciLog, nor wait for anything, nor keep the
  // reference, nor change IP. The caller may hold a connection's `mu` or a download lock.
  void set(const std::function<void(SpeakerFields&)>& change) EXCLUDES(registry_->speakersMu);

  // Runs `change` on this record's fields while holding speakersMu and returns what it returns,
  // without telling the listener: for reading fields, and for those written directly under the
  // lock (the support request's fields, the progress throttle). Same rules for `change` as for
  // set.
  template <class F>
  decltype(auto) update(F&& change) EXCLUDES(registry_->speakersMu);

  // A fatal "cancel" error (message "cancel ") when `cancel` is set, otherwise success. Takes
  // speakersMu. Besides the install's own checks, its waits ask it every kStopCheck
  // (install/install.h: installStop), so a cancel ends whatever the install waits for.
  Status checkCancel() EXCLUDES(registry_->speakersMu);

  // Appends one line to the log: local time as HH:MM:SS, a blank, the formatted text, a line
  // feed. Takes speakersMu; the line is formatted before the lock is taken.
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) EXCLUDES(registry_->speakersMu) {
    appendLog(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  friend class Registry;

  // A record of `registry` for `ip` with Port `port` and Pct -1 (Registry::make).
  Speaker(Registry& registry, const std::string& ip, int64_t port);

  void appendLog(const std::string& text) EXCLUDES(registry_->speakersMu);

  // For the registry's operations, which hold its lock: tells the analysis that the lock held is
  // this record's, after checking that the record belongs to `registry` (one of another registry
  // ends the program: its lock is not held).
  void guardedBy(const Registry& registry) const REQUIRES(registry.speakersMu)
      ASSERT_CAPABILITY(registry_->speakersMu);

  Registry* const registry_;
  const std::string ip_;
  SpeakerFields fields_ GUARDED_BY(registry_->speakersMu);
  // Only ever appended to, never cleared. Each accepted install opens a new section of it, and
  // what one section keeps is bounded (log.h).
  SpeakerLog log_ GUARDED_BY(registry_->speakersMu);
};

template <class F>
decltype(auto) Speaker::update(F&& change) {
  MutexLock lock(registry_->speakersMu);
  return change(fields_);
}

}  // namespace tolvex
