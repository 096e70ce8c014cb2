// The speaker registry: one record per speaker, the map that holds them, and the one lock that
// guards both.
//
// Every field of every Speaker, the map and every speaker's log are guarded by
// Registry::speakersMu. Changes go through Speaker::set (which may forward progress to the
// support server afterwards), Speaker::logf and Speaker::checkCancel; record creation, the "busy"
// mark of an accepted install, the sweep's "offline" mark and the support-request fields are
// written directly while holding speakersMu.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "speakers/error.h"

namespace tolvex {

class Registry;

// The fields of one speaker record, without its log. Fields with an upper-case name reach the
// state document under the JSON key noted beside them, in this order; lower-case fields never
// leave the program.
struct SpeakerFields {
  std::string IP;        // "ip": dotted IPv4; the registry key; never changes
  int64_t Port = 0;      // "port": the ADB port that answered
  std::string Model;     // "model"
  std::string Serial;    // "serial"
  std::string Mac;       // "mac"
  int64_t SDK = 0;       // "sdk"
  bool Root = false;     // "root"
  bool Supp = false;     // "supported"
  std::string AppVer;    // "appVer"
  std::string State;     // "state": "", found, auth, error_probe, closed, offline, busy, done, fail
  std::string Step;      // "step"
  std::string StepArg;   // "stepArg"
  std::string Sub;       // "sub"
  int64_t Pct = 0;       // "pct": 0..100, or -1 when the step has no percentage
  std::string Speed;     // "speed"
  std::string Err;       // "err"
  std::string ErrArg;    // "errArg"
  int64_t Seen = 0;      // "seen": Unix seconds
  int64_t Start = 0;     // "start": Unix seconds
  int64_t End = 0;       // "end": Unix seconds
  int64_t Upgrades = 0;  // "upgrades"
  std::string CiCode;    // "ciCode"
  std::string CiSt;      // "ciSt"
  std::string CiMsg;     // "ciMsg"
  std::string CiErr;     // "ciErr"
  std::string ciT;       // support request token
  std::string ciLastKey;  // Step|StepArg|Sub of the last progress line queued
  std::chrono::steady_clock::time_point ciLastAt{};
  bool cancel = false;  // the support staff asked to cancel the install

  // The keyed fields as a JSON object in field order. Caller holds speakersMu or owns a copy.
  nlohmann::ordered_json toJson() const;
};

// One speaker: its fields, its log and the registry whose lock guards them.
struct Speaker : SpeakerFields {
  std::string log;  // the speaker's log; only ever appended to, never cleared

  // The registry this record belongs to; set by Registry::make and never changed. Not owned.
  Registry* registry = nullptr;

  // Runs `change` on this record while holding speakersMu. Afterwards, with the lock released,
  // asks the registry's ciLog hook to queue a progress line when the record has an open support
  // request (CiCode not empty) and is "busy". `change` must not call set, logf, checkCancel or
  // ciLog, nor wait for anything. May be called from any thread; the caller must not hold
  // speakersMu (it may hold a connection's `mu` or a download lock).
  void set(const std::function<void(Speaker&)>& change);

  // A fatal "cancel" error (message "cancel ") when `cancel` is set, otherwise success. Takes
  // speakersMu.
  Status checkCancel();

  // Appends one line to `log`: local time as HH:MM:SS, a blank, the formatted text, a line feed.
  // Takes speakersMu; the line is formatted before the lock is taken.
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    appendLog(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  void appendLog(const std::string& text);
};

// The registry of all speakers.
class Registry {
 public:
  // Guards `speakers`, every field of every Speaker and every log. Never held across I/O or a
  // wait. May be taken while holding an Adb connection's `mu` or a download lock, never the
  // reverse, and never together with `packMu`.
  std::mutex speakersMu;
  // IP text -> record. Records are never removed; add-by-IP may put a fresh record in place of
  // an older one, which lives on while a task still holds it.
  std::map<std::string, std::shared_ptr<Speaker>> speakers;

  // Queues a progress line for the support server (the assisted-upgrade forwarder). Called by
  // Speaker::set without speakersMu. Install it before any task starts; the default does nothing.
  std::function<void(Speaker&)> ciLog = [](Speaker&) {};

  // A new record for `ip` belonging to this registry, with Port `port` and Pct -1. Not inserted.
  std::shared_ptr<Speaker> make(const std::string& ip, int64_t port);

  // The record for `ip`, or nullptr. Takes speakersMu.
  std::shared_ptr<Speaker> find(const std::string& ip);

  // True when any record's State is exactly "busy". Takes speakersMu for the whole visit.
  bool busy();

  // Copies of every record, without their logs, in map order. Takes speakersMu once.
  std::vector<SpeakerFields> snapshot();
};

// The local wall-clock time of `t` as HH:MM:SS.
std::string clockText(std::chrono::system_clock::time_point t);

// Unix time in whole seconds.
int64_t unixNow();

}  // namespace tolvex
