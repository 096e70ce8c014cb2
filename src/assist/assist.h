// The assisted upgrade: a support request that the maker's staff drive from their support
// server, and the forwarding of its install's progress to them.
//
// The page asks with /api/ci (apiCi). The request task (ciStart) files the request ("/ci/new"),
// then polls the first server base URL; a "go" starts the install with reboot on, "msg" shows a
// message, "shell" runs a command on the speaker (ShellCommands) and "cancel" asks the install to
// stop.
// While the speaker has a support code and is "busy", every change made through Speaker::set and
// every "@" line of the setup script becomes a progress record (ciLog) on the queue that the one
// forwarder posts to "/ci/log"; the install's end goes to "/ci/end" after the queue has drained.
//
// Everything visible lives in the speaker's CiCode, CiSt, CiMsg and CiErr. The request writes
// them through set or under the registry lock, never across a network exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>

#include "assist/client.h"
#include "assist/progress.h"
#include "base/task_group.h"
#include "discovery/context.h"
#include "install/install.h"
#include "speakers/registry.h"

namespace tolvex {

// Shell output sent to the server is cut to this many bytes.
inline constexpr size_t kShellOutputCap = 4000;
// How much of a shell command's output is read: the cap, and room for the longest UTF-8
// character, so that the cut sees whether a character goes on past the cap. The rest is never
// read (adb::Adb::ShellPrefix).
inline constexpr size_t kShellReadBytes = kShellOutputCap + 4;
// A request's shell commands run one at a time on one connection to the speaker (an ADB
// connection carries one command at a time); at most this many wait, in order, behind the one
// that runs. A command that finds no room is refused (ShellCommands).
inline constexpr size_t kShellsWaiting = 16;
// Outputs and refusals of one request that may wait for their "/ci/out" post; a command's output
// waits for room, a refusal that finds none is not answered.
inline constexpr size_t kShellOutsWaiting = 32;
// How many ids of the shell commands a request took last are remembered: a command whose id is
// among them is not run, nor answered, again.
inline constexpr size_t kShellIdsKept = 4096;

// Waits and limits of the assisted upgrade. The program keeps these values; tests shorten them.
struct AssistTimings {
  std::chrono::milliseconds exchangeLimit{15000};  // each post try and each poll, all of it
  std::chrono::milliseconds pollInterval{3000};    // waited before every poll
  int closingPolls = 40;                           // polls of the watch after an install
  std::chrono::milliseconds shellAuthWait{5000};   // a shell command's wait for key approval
  // An unchanged step, argument and sub-step is forwarded again only after more than this.
  std::chrono::milliseconds throttle{5000};
};

// The monotonic clock of the progress throttle; tests step it by hand.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The progress queue and the one forwarder that posts its records to "/ci/log", one at a time,
// in queue order, dropping a record whose post fails. The forwarder runs from construction (at
// program start, before the command line is read) until stop() or destruction.
class ProgressForwarder {
 public:
  // `server` is asked for the base URLs and limit at each post, so they may be known only after
  // construction (before the first record is queued).
  explicit ProgressForwarder(std::function<CiServer()> server);
  ~ProgressForwarder();  // stop(), then waits for the task
  ProgressForwarder(const ProgressForwarder&) = delete;
  ProgressForwarder& operator=(const ProgressForwarder&) = delete;

  // Ends a post in flight and cancels the queue: records still waiting are dropped, and producers
  // waiting for room go on without queuing. For the program's stop; any thread, idempotent.
  void stop();

  CiQueue& queue() { return queue_; }

 private:
  CiQueue queue_;
  const std::function<CiServer()> server_;
  TaskGroup task_;  // last: started when everything above exists
};

// What the assisted upgrade works with. One per process (one per test), built once; the
// references must outlive every task started with it.
struct Assist {
  Assist(Context& ctx, Installer& installer, CiQueue& queue, AssistTimings timings = {})
      : ctx(ctx), installer(installer), queue(queue), timings(timings) {}
  Assist(const Assist&) = delete;
  Assist& operator=(const Assist&) = delete;

  Context& ctx;          // registry, pack state (with the server base URLs), host key, tasks
  Installer& installer;  // the request's installs
  CiQueue& queue;        // the forwarder's queue
  const AssistTimings timings;

  // The server base URLs (those of the release pack) with the exchange limit.
  CiServer server() const { return {ctx.pack.serverBases, timings.exchangeLimit}; }
};

// The handler of /api/ci: under the registry lock, accepts when the speaker of `ip` exists, is not
// "busy" and has no request open (CiCode empty and CiSt not "new", or CiSt one of "done",
// "fail", "cancel", "error", "gone"); then sets CiCode empty and CiSt "new", retires an earlier
// request task still watching the speaker, starts ciStart on the context's tasks and returns
// true.
// Otherwise changes nothing and returns false (the caller answers 409 "busy").
bool apiCi(Assist& a, const std::string& ip);

// The request task of the speaker at `ip`, accepted as request number `req` (see apiCi): files
// the request, polls, starts the install on "go", and watches 40 more polls after the install
// has ended. It acts on the registered record of `ip` while that record holds the request
// (Registry::requestRecord): a record that add-by-IP puts in place of the earlier one takes the
// open request along, and the request goes on there, where the page shows it. Writes the
// speaker's support fields, and acts on a reply, only while the request is not retired by a
// newer one; so does the install it starts when that install ends. Returns when the request has
// ended, was retired or the program stops (the stop of the context's tasks).
void ciStart(Assist& a, const std::string& ip, uint64_t req);

// The shell commands of one support request. They run one at a time, in the order they came, on
// one connection to the speaker at `ip`: opened for the first one (connectSpeaker, a 5-second key
// wait), kept while more wait, closed when none does and after a failure. Each command's output
// is read only up to kShellReadBytes (adb::Adb::ShellPrefix); what is posted to "/ci/out" with the
// command's id is that output, or what came before "\nERROR: " and the error, cut to 4000 bytes.
// At most kShellsWaiting commands wait behind the one that runs; a command that finds no room is
// refused: its output is "\nERROR: refused: 16 shell commands already wait; send it again once
// they have answered" (with kShellsWaiting), and may be sent again. A command whose id was taken
// before (among the last kShellIdsKept taken) is neither run nor answered again. The posts go out
// in order from a task of their own, so a slow support server holds neither the polls nor, while
// kShellOutsWaiting outputs have room, the commands; their outcome is ignored.
//
// Made and used by one request task. Its two tasks (the commands and the posts) run on the
// context's tasks from construction until what was accepted before close() is done, or until the
// program stops, which drops what still waits.
class ShellCommands {
 public:
  ShellCommands(Assist& a, std::string ip, std::string code, std::string token);
  ~ShellCommands() { close(); }
  ShellCommands(const ShellCommands&) = delete;
  ShellCommands& operator=(const ShellCommands&) = delete;

  // Takes one "shell" command of a poll reply: queues it, refuses it, or drops it as one seen
  // before. Never waits.
  void offer(const ciCmd& cmd);
  // No more commands: those accepted still run and are posted. Idempotent.
  void close();

  struct Shared;  // what the two tasks share with this

 private:
  // Whether a command with `id` was taken before (and is still remembered).
  bool taken(const std::string& id) const;
  // Remembers `id` as taken, forgetting the oldest beyond kShellIdsKept.
  void remember(const std::string& id);

  std::shared_ptr<Shared> shared_;
  std::unordered_set<size_t> seen_;  // hashes of the ids in seenOrder_
  std::deque<size_t> seenOrder_;     // oldest first, at most kShellIdsKept
};

// The progress lines of the installs that support requests follow (ciLog): made from a
// speaker's step or from a setup-script line, throttled per speaker, queued for the forwarder.
// It is the registry's progress listener: Speaker::set tells it of every change that leaves a
// record with a support code "busy". Built once; thread-safe (it keeps nothing but constants:
// the throttle memory lives in the records, under the registry's lock).
class ProgressLines : public ProgressListener {
 public:
  // Queues on `queue`, which must outlive this; an unchanged step passes again only after more
  // than `throttle` by `now`.
  ProgressLines(CiQueue& queue, std::chrono::milliseconds throttle,
                SteadyClock now = std::chrono::steady_clock::now)
      : queue_(queue), throttle_(throttle), now_(std::move(now)) {}

  // ciLog with an empty text: the line of the speaker's current step.
  void progressed(Speaker& sp) override { ciLog(sp, ""); }

  // Makes at most one progress record for `sp` and queues it: nothing without a support code; a
  // non-empty `text` is sent verbatim; an empty one describes the speaker's current step, unless
  // that step, argument and sub-step were forwarded no more than the throttle ago (or the step is
  // empty). Never waits: when the queue is full the record is dropped and counted in the record's
  // ciDropped, and the speaker's next record that is queued begins with droppedNote of that count.
  // Called after a change through progressed (no lock held) and with every "@" line of the setup
  // script.
  void ciLog(Speaker& sp, std::string_view text);

 private:
  CiQueue& queue_;
  const std::chrono::milliseconds throttle_;
  const SteadyClock now_;
};

// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence (bytes that are not UTF-8
// are cut at the limit).
std::string cutUtf8(std::string text, size_t limit);

}  // namespace tolvex
