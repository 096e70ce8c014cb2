// Probing speakers: opening an authenticated ADB connection to a speaker record, reading who the
// speaker is, and recording the outcome in its record. Also the add-by-IP action.
//
// The operations connectSpeaker, readInfo and installedVersion are shared with the install and
// the support request. None of them holds the registry lock across I/O.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adb/connection.h"
#include "adb/key.h"
#include "base/mutex.h"
#include "discovery/context.h"
#include "discovery/nets.h"
#include "speakers/registry.h"

namespace tolvex {

// The candidate ADB ports, always tried in this order.
inline constexpr std::array<int, 2> adbPorts = {30010, 5555};

// The package whose version name is the speaker's "app version".
inline constexpr std::string_view kSpeakerAppPackage = "vn.velorin.karaoke";

// Time limits of discovery. Tests shorten some of them; the program keeps these values.
struct DiscoveryTimings {
  std::chrono::milliseconds dial{8000};           // every speaker connection
  std::chrono::milliseconds probeAuthWait{2000};  // a probe's wait for key approval
  std::chrono::milliseconds addOpen{1500};        // /api/add reachability test, per port
  std::chrono::milliseconds sweepOpen{700};       // the sweep's reachability test, per job
  int64_t offlineAgeSeconds = 25;                 // unseen for longer: "offline"
};

// The PC's networks to sweep.
using NetsFn = std::function<std::vector<lnet>()>;

// What discovery works with: the shared context, its limits and the sweep's own state. One per
// process (one per test), built once. The context must outlive every task started with it.
struct Discovery {
  explicit Discovery(Context& context, DiscoveryTimings timings = {}, NetsFn nets = localNets)
      : ctx(context), timings(timings), nets(std::move(nets)) {}
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  Context& ctx;
  const DiscoveryTimings timings;
  // The PC's networks to sweep; the system's by default.
  const NetsFn nets;

  // Held by the one sweep that runs, and only ever try-locked: a second sweep asked meanwhile
  // does nothing. Guards the sweep itself (scan.cc's sweep requires it) and the writes of the
  // two atomics below, which are read without it.
  Mutex scanMu;
  std::atomic<bool> scanning{false};  // a sweep runs
  std::atomic<int64_t> round{0};      // sweeps finished since start
};

// Opens an ADB connection to the record's IP and Port (copied under the registry lock) with the
// host key of `keys`, the dial time-out `dial` and `authWait`. The caller owns the connection
// and closes it. Errors: those of adbConnect and loadKey; kind authWait when the speaker is
// waiting for its user to allow the key.
Result<std::shared_ptr<adb::Adb>> connectSpeaker(adb::HostKeys& keys, Speaker& sp,
                                                 std::chrono::milliseconds authWait,
                                                 std::chrono::milliseconds dial,
                                                 adb::Timings timings = {});

// The most bytes of one identity field (Model, Serial, Mac, AppVer) read from a speaker that a
// record keeps; a longer text is cut there, on a UTF-8 character boundary.
inline constexpr size_t kMaxIdentityField = 256;
// The most output of the identity command that readInfo accepts; a speaker answering more fails
// the command with "speaker output too large".
inline constexpr size_t kMaxIdentityOutput = 64 * 1024;

// Runs the identity command and the application query and writes Model, Serial, SDK, Root, Mac
// and AppVer, each cut to kMaxIdentityField bytes, into the record with one `set` (whatever its
// State). Fails only when the identity command fails (also when it prints more than
// kMaxIdentityOutput bytes); the record is then unchanged. Holds the connection's `mu` while the
// commands run (through Shell), never the registry lock.
Status readInfo(adb::Adb& a, Speaker& sp);

// The installed version code of `package`: -1 when it is not installed or shows no version
// code; the shell error when the command failed.
Result<int64_t> installedVersion(adb::Adb& a, std::string_view package);

// The version code that a package dump ("dumpsys package" output) shows for `package`: the
// number after the first "versionCode=" followed by a digit, from the "Package [<package>]"
// header on. -1 when there is no such header or number, or when the number has more than 10
// digits (no version code is that long). Linear in the dump's length, whatever it holds.
int64_t packageVersionCode(std::string_view dump, std::string_view package);

// Whether a TCP connection to ip:port opens within `timeout`. Closed at once; nothing is sent.
bool probeOpen(const std::string& ip, int port, std::chrono::milliseconds timeout);

// Probes a speaker whose port just accepted a connection, and records the outcome in its record
// (created when the IP is new). A "busy" record is never changed, and the outcome is dropped
// when an install was accepted for the record while the probe ran (its State is then the
// install's). Runs on the caller's task.
void probe(Discovery& d, const std::string& ip, int port);

// The target of an add-by-IP request: host (IPv4 text as given) and port (0: try adbPorts).
struct AddTarget {
  std::string host;
  int port = 0;
};

// Reads the "ip" parameter of /api/add: blanks around it are dropped, "host:port" splits (a
// port that is not a number counts as 0), and the host must have an IPv4 form; the result's
// host is its dotted IPv4 text. Error: "bad ip", also for a port number outside 1..65535.
Result<AddTarget> parseAddTarget(std::string_view raw);

// The add task: probes the first port that accepts; when none does, stores a fresh "closed"
// record for the host in place of any older one that is not "busy" (a "busy" record is left
// as it is). Runs on the caller's task.
void addSpeaker(Discovery& d, const AddTarget& target);

// Single-quotes `word` for the speaker's shell: ' becomes '\''.
std::string shellQuote(std::string_view word);

}  // namespace tolvex
