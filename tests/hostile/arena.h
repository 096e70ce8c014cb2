// The arena of the hostile-peer suite: the program under attack in a process of its own, the
// release server it fetches from, the support server in front of it when a row asks for one, the
// attackers (simulated speakers, raw ADB speakers, raw HTTP clients, a support server that
// misbehaves on demand), and the measures every attack is judged by.
//
// Every attack is one row of the table in hostile_test.cc: a name, a bound on the program's peak
// memory, and a function that sets up its attackers, starts the program, attacks, waits for the
// end and checks it. While it runs, a poller asks for /api/state the way the page does (more
// often) and times every answer. When the function returns, the row passes only if
// - every state request was answered: within kStateLatency (all but the few that kSlowShare
//   allows) and none later than kStateStall;
// - every "pct" seen in the state documents was -1 or within 0..100;
// - the program's peak resident memory (VmHWM of its process) stayed under the row's bound;
// and a line of the report table is printed.
//
// The program runs as its own process (tests/hostile/program.cc: the App with short pauses) so
// that its memory is measured alone, without the attackers living in the test process.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hostile/raw_speaker.h"
#include "pack_folder.h"
#include "pack_server.h"
#include "speaker-sim/sim.h"
#include "support/process.h"
#include "support_server.h"

namespace tolvex::hostile {

inline constexpr int64_t kMiB = int64_t{1} << 20;

// Every state request during an attack is answered within this; the page asks once a second.
inline constexpr std::chrono::milliseconds kStateLatency{100};
// The suite runs on machines shared with other work (two cores and a load of twenty are no
// exception), where a single poll can wait for a processor longer than kStateLatency however
// quick the program is. So a few slow polls are allowed: at most this share of them, rounded up
// (one in a short row). A program that works under the lock, or copies more than it should, is
// slow on every poll and fails; none may ever take longer than kStateStall.
inline constexpr double kSlowShare = 0.05;
inline constexpr std::chrono::milliseconds kStateStall{1000};

// How many times longer an attack may take to reach its end in this build than in the plain
// one. ThreadSanitizer slows every memory access of the program and of the simulated speakers
// five to fifteen times (a 200 MB flood of setup output takes minutes); the other builds run the
// suite at about the plain build's pace. Only the waits for an end are stretched, never the
// latency bounds above: they are what the suite checks.
#ifdef __SANITIZE_THREAD__
inline constexpr int kSlowdown = 5;
#else
inline constexpr int kSlowdown = 1;
#endif

// A program above this resident size is killed at once and the row fails: it keeps a broken
// build from taking the machine down with it.
inline constexpr int64_t kRunawayBytes = 3 * 1024 * kMiB;

class Arena;

// One row of the suite's table.
struct Attack {
  const char* name;  // the test's name: letters, digits and underscores
  // The bound on the program's peak resident memory in MiB, for the plain build (see peakBound).
  int64_t peakMiB;
  // Sets up the attackers, starts the program, attacks, waits for the end and checks it with
  // gtest assertions. Returns the end as the report shows it ("error_probe", "fail net: ...").
  std::function<std::string(Arena&)> run;
};

// Names the row in test listings.
inline void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

// The bound on the peak for a row, in bytes. AddressSanitizer keeps shadow memory and red zones
// beside every allocation, and its quarantine holds freed blocks back for a while, so a
// sanitized program's peak is about twice that of the plain one plus a fixed part; sanitized
// builds get that allowance. ThreadSanitizer's shadow memory is larger (several bytes of shadow
// per byte the program touches, and a history per thread): its builds get three times the bound
// plus 128 MiB (the fifty-speaker load test peaked at 362 MiB there, 45 MiB plain).
int64_t peakBound(const Attack& a);

// The environment of a program under attack with its data directory in `home`. A sanitized
// program gets a smaller quarantine of freed blocks than AddressSanitizer's default of 256 MiB,
// which would otherwise dwarf every bound; use-after-free is still caught within it.
std::map<std::string, std::string> programEnv(const std::string& home);

// The program under attack: a child process with a data directory of its own, serving on a free
// loopback port.
class Program {
 public:
  // Starts the program at `path` (by default the suite's hostile_program) with `args` (tolvex's
  // options) and XDG_CONFIG_HOME `home`, and waits until it answers.
  Program(const std::string& home, std::vector<std::string> args, std::string path = "");
  ~Program();

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  // A line of /proc/<pid>/status in bytes ("VmHWM", "VmRSS"); -1 when the process is gone.
  int64_t statusBytes(const std::string& key) const;
  // The number of its threads; -1 when the process is gone.
  int64_t threads() const;
  void kill() { child_->kill(); }
  std::string output() const { return child_->out() + child_->err(); }

 private:
  std::unique_ptr<testing::Child> child_;
  int port_ = 0;
};

// Asks for /api/state over one keep-alive connection, like the page, every `every` (50 ms
// unless told; at once after an answer that took longer), on a thread of its own, and keeps the
// figures of the answers. After each poll it also reads the program's thread count.
class StatePoller {
 public:
  // Called on the poller's thread with every state document it could read.
  using Watch = std::function<void(const nlohmann::json& document)>;

  explicit StatePoller(Program& program,
                       std::chrono::milliseconds every = std::chrono::milliseconds(50),
                       Watch watch = {});
  ~StatePoller() { stop(); }
  void stop();

  struct Figures {
    int polls = 0;                       // answered with 200
    int failures = 0;                    // no answer, or another status
    int slow = 0;                        // answered later than kStateLatency
    std::chrono::milliseconds worst{0};  // the slowest answer
    std::vector<double> answerMs;        // the time of every answered poll, in order
    size_t largestDocument = 0;          // bytes
    std::vector<std::string> badPct;     // "<ip> <pct>" for every pct outside -1..100
    int64_t peakThreads = 0;             // the most threads the program was seen with
    bool runaway = false;                // the program passed kRunawayBytes and was killed
  };
  Figures figures();
  // The latest state document (null before the first; also while documents are too large to be
  // read by the test).
  nlohmann::json latest();

 private:
  void run();
  void take(const std::string& body);

  Program& program_;
  const std::chrono::milliseconds every_;
  const Watch watch_;
  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  bool stopping_ = false;
  Figures figures_;
  nlohmann::json latest_;
  std::thread thread_;
};

class Arena : public ::testing::TestWithParam<Attack> {
 public:
  void SetUp() override;
  void TearDown() override;

  // The release server the program fetches from; by default it serves smallPack().
  packserver::PackServer& pack() { return *pack_; }
  // A pack of one package (the speaker application, 50 KB), one configuration file and a setup
  // script that reports "@DONE".
  static packserver::PackSpec smallPack();
  // Replaces the served pack folder's content.
  void writePack(const packserver::PackSpec& layout);
  std::filesystem::path packDir() const { return work_ / "pack"; }

  // Puts the test support server in front of the release server (it passes the manifest and file
  // requests on): a program started afterwards has it as its one base URL. Rows set its faults
  // (support().pushFault, setFault) and its scripted replies, and drive its requests as the staff
  // would (go, message, shell, cancel). Call before start().
  supportserver::SupportServer& addSupport();
  // The support server of addSupport.
  supportserver::SupportServer& support() { return *support_; }

  // Starts the program with -nobrowser and -base of the support server (after addSupport) or of
  // the release server, and the poller.
  void start();
  Program& program() { return *program_; }
  int port() const { return program_->port(); }
  std::filesystem::path dataDir() const { return work_ / "home" / "Sorvane-Tolvex"; }

  // A simulated speaker on a loopback address of its own (127.0.0.20 on), started.
  sim::SpeakerSim& addSim(const std::function<void(sim::SimOptions&)>& tune = {});
  // A raw ADB speaker on a loopback address of its own (127.0.0.60 on).
  RawSpeaker& addRaw(std::function<void(PeerConn&)> script);

  // Requests to the program, as the page makes them.
  httplib::Result get(const std::string& path);
  httplib::Result post(const std::string& path);
  // POST /api/add for `address` ("ip:port"); expects "ok".
  void add(const std::string& address);
  // POST /api/install for `ip` without reboot; expects "ok".
  void install(const std::string& ip);
  // POST /api/ci for `ip` (ask us to upgrade); expects "ok".
  void askSupport(const std::string& ip);

  // The record of `ip` in the latest state document, or null.
  nlohmann::json record(const std::string& ip);
  // The record of `ip` in a state document asked for now, not the poller's latest (which may
  // predate a change the row has just made); null when there is none.
  nlohmann::json freshRecord(const std::string& ip);
  // Waits until the record of `ip` has a state among `states`, calling `each` (when given) at
  // every look, about every 10 ms; returns the record (null when the time ran out, with a test
  // failure). `limit` is for the plain build; this build waits kSlowdown times as long.
  nlohmann::json waitState(const std::string& ip, const std::vector<std::string>& states,
                           std::chrono::milliseconds limit = std::chrono::seconds(60),
                           const std::function<void()>& each = {});
  // The same for any condition on the record; `what` names it in the failure.
  nlohmann::json waitRecord(const std::string& ip,
                            const std::function<bool(const nlohmann::json& record)>& cond,
                            const std::string& what,
                            std::chrono::milliseconds limit = std::chrono::seconds(60),
                            const std::function<void()>& each = {});
  // The "pack" object of the latest state document, or null.
  nlohmann::json packState();

 protected:
  // Checks and reports the measures of the attack that just ran; `end` is its result.
  void judge(const Attack& a, const std::string& end);

 private:
  std::filesystem::path work_;
  std::unique_ptr<packserver::PackServer> pack_;
  std::unique_ptr<supportserver::SupportServer> support_;
  std::vector<std::unique_ptr<sim::SpeakerSim>> sims_;
  std::vector<std::unique_ptr<RawSpeaker>> raws_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<StatePoller> poller_;
};

}  // namespace tolvex::hostile
