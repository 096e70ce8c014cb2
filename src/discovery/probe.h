// Probing speakers: opening an authenticated ADB connection to a speaker record, reading who the
// speaker is, and recording the outcome in its record. Also the add-by-IP action.
//
// The operations connectSpeaker, readInfo and installedVersion are shared with the install and
// the support request. None of them holds speakersMu across I/O.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adb/connection.h"
#include "adb/key.h"
#include "discovery/nets.h"
#include "pack/pack.h"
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

// What discovery works with: the registry, the pack, the host key and the sweep's own state.
// One per process (one per test). The references must outlive every task started with it.
struct Discovery {
  Discovery(Registry& registry, PackState& pack, adb::HostKeys& keys, std::filesystem::path dataDir)
      : registry(registry), pack(pack), keys(keys), dataDir(std::move(dataDir)) {}

  Registry& registry;
  PackState& pack;
  adb::HostKeys& keys;
  std::filesystem::path dataDir;  // where the host key lives
  DiscoveryTimings timings;
  adb::Timings adbTimings;

  // Only ever try-locked: whoever holds it runs the one sweep.
  std::mutex scanMu;
  std::atomic<bool> scanning{false};  // a sweep runs
  std::atomic<int64_t> round{0};      // sweeps finished since start
  // The PC's networks to sweep; the system's by default.
  std::function<std::vector<lnet>()> nets = localNets;
  // Unix seconds.
  std::function<int64_t()> now = unixNow;
  // Starts `fn` on a task of its own (the sweep of /api/scan, the add task of /api/add). The
  // app runs them in its task group so that they are joined when it stops.
  std::function<void(std::function<void()>)> spawn = [](std::function<void()> fn) {
    std::thread(std::move(fn)).detach();
  };
};

// Opens an ADB connection to the record's IP and Port (read under speakersMu) with the host key
// of `dataDir`, the 8-second dial time-out and `authWait`. The caller owns the connection and
// closes it. Errors: those of adbConnect and loadKey; kind authWait when the speaker is waiting
// for its user to allow the key.
Result<std::shared_ptr<adb::Adb>> connectSpeaker(adb::HostKeys& keys,
                                                 const std::filesystem::path& dataDir, Speaker& sp,
                                                 std::chrono::milliseconds authWait,
                                                 std::chrono::milliseconds dial,
                                                 adb::Timings timings = {});

// Runs the identity command and the application query and writes Model, Serial, SDK, Root, Mac
// and AppVer into the record with one `set` (whatever its State). Fails only when the identity
// command fails; the record is then unchanged. Holds the connection's `mu` while the commands
// run (through Shell), never speakersMu.
Status readInfo(adb::Adb& a, Speaker& sp);

// The installed version code of `package`: -1 when it is not installed or shows no version
// code; the shell error when the command failed.
Result<int64_t> installedVersion(adb::Adb& a, std::string_view package);

// Whether a TCP connection to ip:port opens within `timeout`. Closed at once; nothing is sent.
bool probeOpen(const std::string& ip, int port, std::chrono::milliseconds timeout);

// Probes a speaker whose port just accepted a connection, and records the outcome in its record
// (created when the IP is new). A "busy" record is never changed. Runs on the caller's task.
void probe(Discovery& d, const std::string& ip, int port);

// The target of an add-by-IP request: host (IPv4 text as given) and port (0: try adbPorts).
struct AddTarget {
  std::string host;
  int port = 0;
};

// Reads the "ip" parameter of /api/add: blanks around it are dropped, "host:port" splits (a
// port that is not a number counts as 0), and the host must have an IPv4 form; the result's
// host is its dotted IPv4 text. Error: "bad ip".
Result<AddTarget> parseAddTarget(std::string_view raw);

// The add task: probes the first port that accepts; when none does, stores a fresh "closed"
// record for the host in place of any older one. Runs on the caller's task.
void addSpeaker(Discovery& d, const AddTarget& target);

// Single-quotes `word` for the speaker's shell: ' becomes '\''.
std::string shellQuote(std::string_view word);

}  // namespace tolvex
