// The release manifest ("pack.json"), its fetch with failover over the server base URLs, and the
// background refresher that keeps the current copy shown on the page.
//
// Two kinds of users: the refresher's published copy (`PackState::curPack`), read by the state
// document, the probe and the support request; and the private copy that each install fetches
// for itself through fetchPack and brings into the download cache (cache.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/task_group.h"

namespace tolvex {

// One configuration file or the setup script.
struct PackFile {
  std::string Path;             // "path": where it goes, relative to the speaker's files directory
  int64_t Size = 0;             // "size": bytes
  std::string Sha256;           // "sha256": 64 hex digits, in either case
  std::string URL;              // "url": absolute or relative (see Pack::abs)
  std::filesystem::path local;  // the verified cache file; set by the install's preparation only
};

// One Android package.
struct PackApk {
  std::string Pkg;              // "pkg": Android package name
  std::string Name;             // "name": display name
  int64_t VC = 0;               // "vc": version code
  std::string VN;               // "vn": version name
  int64_t MinApi = 0;           // "minApi": lowest API level; 0 means no limit
  int64_t Size = 0;             // "size": bytes
  std::string Sha256;           // "sha256"
  std::string URL;              // "url"
  std::filesystem::path local;  // the verified cache file; set by the install's preparation only
};

// The newest release of this PC program, passed through to the page.
struct PackPC {
  std::string ver;  // "ver"
  std::string win;  // "win"
  std::string mac;  // "mac"
};

// One release manifest.
struct Pack {
  std::string Ver;                  // "ver": never empty in an accepted manifest
  std::string Info;                 // "info": free text, unused
  std::vector<std::string> Models;  // "models": empty means every model
  std::vector<PackApk> Apks;        // "apks": in download and install order
  std::vector<PackFile> Files;      // "files": in download and copy order
  PackFile Script;                  // "script": the setup script; its Path is unused
  PackPC PC;                        // "pc"
  std::string base;                 // the server base URL it was fetched from

  // Whether a speaker of `model` may be installed: the model list is empty or names it exactly.
  bool supports(std::string_view model) const;

  // `url` unchanged when its first four bytes are exactly "http"; otherwise `base` followed
  // directly by `url` (no "/" is inserted).
  std::string abs(std::string_view url) const;
};

// The largest manifest body a fetch accepts. A manifest is a few kilobytes; a body that goes on
// past this ends the fetch from that base URL at once, before more of it is held.
inline constexpr size_t kMaxManifestBytes = 4 * 1024 * 1024;

// Reads a manifest from `body`: only the first JSON value is read and anything after it is
// ignored. Unknown keys are ignored, missing keys and JSON nulls leave fields empty, and a value
// of the wrong JSON type anywhere rejects the whole manifest. The error's message is the
// decoder's text. A configuration file whose path fails safeFilePath also rejects it, with
// "files[<i>].path: bad path "<path>"", so such a pack never reaches a speaker. Does not check
// "ver".
Result<Pack> decodePack(std::string_view body);

// The longest configuration-file path a manifest may give, and the longest part of it between
// slashes (a file or folder name, as the speaker's file systems hold them).
inline constexpr size_t kMaxFilePath = 512;
inline constexpr size_t kMaxFileName = 255;

// Whether a manifest's configuration-file path names a file that can be pushed inside the
// speaker's files directory: relative, at most kMaxFilePath bytes, without a NUL byte, and made
// of names between single slashes each of 1 to kMaxFileName bytes and neither "." nor "..". So
// "", "/etc/x", "../x", "dir/", ".", "a//b" and "a/./b" are refused.
bool safeFilePath(std::string_view path);

// Long constants of the subsystem. Production values by default; tests shorten them.
struct PackTimings {
  std::chrono::milliseconds manifestLimit = std::chrono::seconds(20);  // one manifest exchange
  std::chrono::milliseconds refreshAfterSuccess = std::chrono::minutes(10);
  std::chrono::milliseconds refreshAfterFailure = std::chrono::seconds(20);
  // The pause before download try k (the first try being 0) is k times this.
  std::chrono::milliseconds retryPauseStep = std::chrono::seconds(2);
  // A download body that brings no byte for this long ends the try.
  std::chrono::milliseconds idleLimit = std::chrono::seconds(60);
  // The pause after each failed rename of a verified file into the cache.
  std::chrono::milliseconds renamePause = std::chrono::seconds(1);
};

// Per-digest download locks. At most one download of a digest runs at a time in the process.
// Entries are created on first use and never removed. Thread-safe.
class FileLocks {
 public:
  // The mutex of `digest`, which guards the digest's cache and partial files; the reference stays
  // valid for the life of this object. Timed, so that a download waiting for another one's lock
  // can look at its stop signal meanwhile.
  TimedMutex& forDigest(const std::string& digest) EXCLUDES(mu_);

 private:
  Mutex mu_;  // held for the look-up, never while a download runs
  std::map<std::string, std::unique_ptr<TimedMutex>> locks_ GUARDED_BY(mu_);
};

// The two built-in server base URLs, each an https origin without a trailing "/".
std::vector<std::string> builtinServerBases();

// The refresher's view of the manifest.
struct PackView {
  std::shared_ptr<const Pack> pack;  // null while no manifest is known
  std::string err;                   // the last fetch error while no manifest is known
};

// Process-wide state of the release pack subsystem. One per process (one per test). Built once
// from its settings, which stay as given; thread-safe.
class PackState {
 public:
  // `serverBases` are tried in order (the -base option replaces the built-in list with its one
  // value); `now` gives the "t" of the manifest request.
  explicit PackState(std::vector<std::string> serverBases = builtinServerBases(),
                     PackTimings timings = {}, Clock now = unixNow)
      : serverBases(std::move(serverBases)), timings(timings), now(std::move(now)) {}
  PackState(const PackState&) = delete;
  PackState& operator=(const PackState&) = delete;

  const std::vector<std::string> serverBases;
  const PackTimings timings;
  const Clock now;

  // The latest manifest accepted and the last error, copied under packMu.
  PackView read() const EXCLUDES(packMu);
  // A refresh's outcome: a manifest becomes the current one and clears the error; an error is
  // kept only while no manifest was ever accepted. Takes packMu.
  void publish(Result<Pack> got) EXCLUDES(packMu);

  // The download cache's per-digest locks (cache.h).
  FileLocks fileLocks;

 private:
  // Guards curPack and packErr. Always taken alone: never together with the registry lock, and
  // never held across a fetch.
  mutable Mutex packMu;
  // The latest manifest accepted by the refresher; null until the first success, never cleared.
  // A published Pack is never changed, so readers copy the pointer under packMu and read it
  // afterwards without the lock.
  std::shared_ptr<const Pack> curPack GUARDED_BY(packMu);
  // The last fetch error while no manifest was ever accepted; empty otherwise.
  std::string packErr GUARDED_BY(packMu);
};

// Fetches a fresh manifest: GET base + "/tolvex/pack.json?t=" + state.now() on each base URL
// of state.serverBases in order, each exchange limited to timings.manifestLimit, until one
// answers 200 with a manifest that decodes and has a non-empty "ver". The returned Pack has
// `base` set to that base URL. When none does, returns the error of the last base URL: the HTTP
// client's text when no response came; "pack.json: http <status> body larger than <limit>
// bytes" for a body over kMaxManifestBytes; else "pack.json: http <status> <decoder error, cut
// to 200 bytes, or <nil>>". Does not touch curPack or packErr. Blocks up to manifestLimit per base
// URL; a stop request ends the exchange in flight with the error "stopped". Any thread.
Result<Pack> fetchPack(const PackState& state, const StopSignal& stop = {});

// state.read(), for its many readers.
inline PackView readPack(const PackState& state) { return state.read(); }

// The "pack" object of the page's state document, keys in byte order: "apps" (each element
// "name", "pkg", "size", "vn"), "err", "pc" ("ver", "win", "mac"), "ver". Only "err" while no
// manifest is known. Takes packMu briefly.
nlohmann::ordered_json packJson(const PackState& state);

// The refresher: fetches at once, publishes the outcome (a success replaces the current manifest
// and clears the error; a failure is kept only while no manifest is known), then sleeps
// timings.refreshAfterSuccess or timings.refreshAfterFailure and starts again. Returns only
// when `stop` is requested; a stopped fetch stores nothing.
void refreshPack(PackState& state, std::stop_token stop);

// Runs refreshPack on a task of its own from construction until destruction or stop().
class PackRefresher {
 public:
  explicit PackRefresher(PackState& state);
  ~PackRefresher() { stop(); }
  PackRefresher(const PackRefresher&) = delete;
  PackRefresher& operator=(const PackRefresher&) = delete;

  // Asks the refresher to end (a fetch in flight is abandoned) and waits for its task.
  void stop();

 private:
  TaskGroup task_;
};

}  // namespace tolvex
