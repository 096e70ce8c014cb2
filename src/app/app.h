// The application: start-up, single-instance hand-over, the loopback HTTP service and the idle
// watchdog. One App per process in production; tests build as many as they like, each with its
// own data directory, clock and exit hook.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/connection.h"
#include "app/options.h"
#include "app/process_log.h"
#include "assist/assist.h"
#include "base/clock.h"
#include "base/task_group.h"
#include "discovery/context.h"
#include "discovery/probe.h"
#include "install/install.h"
#include "pack/pack.h"
#include "speakers/registry.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tolvex {

// Durations the process lives by. Tests shorten them; the program keeps these values.
struct AppTimings {
  std::chrono::milliseconds watchdogTick{15000};    // how often the idle check runs
  int64_t idleLimitSeconds = 600;                   // no state request for longer than this: exit
  std::chrono::milliseconds quitDelay{300};         // between the "ok" of /api/quit and the exit
  std::chrono::milliseconds handoverTimeout{2000};  // per request to a running instance, whole
  std::chrono::milliseconds handoverWait{1000};     // after asking an older instance to quit
  std::chrono::milliseconds browserDelay{300};      // before the window opens
  // The local service: a request must arrive, and its answer be taken, within requestTimeout of
  // its first byte; between requests a connection may stay idle for keepAliveTimeout.
  std::chrono::milliseconds requestTimeout{4000};
  std::chrono::milliseconds keepAliveTimeout{5000};
};

// What the process is given by its surroundings. Defaults are the real ones.
struct AppEnv {
  AppTimings timings;
  // Unix time in seconds; empty means the system clock. Becomes the clock of the whole process.
  Clock now;
  // Ends the process. Tests record the code instead; App::serve then returns.
  std::function<void(int)> exit;
  // Opens the page window on an address.
  std::function<void(const std::string&)> openUI;
  // The per-user base directory; nullopt picks the platform's (see baseDir).
  std::optional<std::filesystem::path> base;
  std::ostream* out = nullptr;  // standard output; nullptr means std::cout
  std::ostream* err = nullptr;  // standard error; nullptr means std::cerr

  // The subsystems' time limits; tests shorten them.
  PackTimings packTimings;
  DiscoveryTimings discoveryTimings;
  InstallTimings installTimings;
  adb::Timings adbTimings;
  AssistTimings assistTimings;

  // Tests only: when set, receives every change that Speaker::set tells the registry's progress
  // listener of, in place of the support server's progress lines.
  std::function<void(Speaker&)> progressForTest;
  // Tests only: when not empty, the server base URLs in place of the built-in ones (the command
  // line's -base still replaces them with its one).
  std::vector<std::string> serverBasesForTest;
};

// The directory under which the program keeps its data: the user configuration directory, or
// the temporary directory when there is none.
std::filesystem::path baseDir();

// The port of a running instance from the text of its port file: 1 to 5 digits, with white space
// around them, and a value from 1 to 65535. Anything else is a stale file: nullopt.
std::optional<int> portFromFile(std::string_view text);

// Whether IP text a sorts before b: by address bytes when both have an IPv4 form, otherwise as
// byte strings.
bool ipLess(const std::string& a, const std::string& b);

class App {
 public:
  explicit App(AppEnv env = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up routine up to (not including) serving: parses `args`, lays out the data
  // directory, hands over to a running instance, binds 127.0.0.1, writes the port file and
  // starts the background tasks. Returns the exit code when the process should end now
  // (help, a malformed command line, a hand-over, a bind failure), or nullopt when it is ready
  // to serve. Call once.
  std::optional<int> start(const std::vector<std::string>& args);

  // Serves HTTP on the bound listener, every connection on its own thread within the bounds of
  // LocalServer, until the listener fails (then logs the error and exits with status 1) or
  // stop() is called.
  void serve();

  // Stops serving, the background tasks and the progress forwarder (progress records still
  // queued are dropped) and waits for the tasks that handlers started (for tests; the program
  // itself ends by exiting). Call from the owner's thread, never from a task of the App; a second
  // call does nothing.
  void stop();

  int port() const { return port_; }
  const std::filesystem::path& dataDir() const { return dataDir_; }
  const std::filesystem::path& logDir() const { return logDir_; }
  const std::filesystem::path& cacheDir() const { return cacheDir_; }
  // The services, built by start() once the command line is read (not before).
  Context& context();
  Registry& registry() { return context().registry; }
  PackState& pack() { return context().pack; }
  Discovery& discovery();
  Installer& installer();
  Assist& assist();
  CiQueue& ciQueue() { return forwarder_->queue(); }
  std::atomic<int64_t>& lastSeen() { return lastSeen_; }

  // One watchdog check: exits when idle for longer than the limit and no speaker is "busy".
  // Returns true when it asked to exit.
  bool watchdogCheck();

 private:
  struct Impl;
  struct Services;
  friend struct Impl;
  void buildRoutes();
  // Answers a request that passed the guard: its route, or else the page files.
  void dispatch(const httplib::Request& req, httplib::Response& res);
  // Builds the context for this data directory and the command line, and the Discovery, the
  // Installer and the support requests' Assist on it, once.
  void buildServices(const Options& opts);
  void startBackground();
  void stopBackground();
  // Whether stop() has begun.
  bool stopping() const { return tasks_.stopToken().stop_requested(); }
  std::pair<bool, int64_t> scanStatus();
  // Runs `fn` on a task of its own after `delay`, unless the App stops first.
  void runLater(std::chrono::milliseconds delay, std::function<void()> fn);
  std::optional<int> handOver();
  void startTasks(const Options& opts, const std::string& pageUrl);
  void startWatchdog();
  void exitProcess(int code);

  AppEnv env_;  // its clock is set: the clock of the whole process
  // The progress queue and its forwarder: made with the App, before the command line is read.
  std::unique_ptr<ProgressForwarder> forwarder_;
  ProgressLines lines_;  // the registry's progress listener: lines onto the forwarder's queue
  std::unique_ptr<ProgressListener> listenerForTest_;  // env_.progressForTest's, when given
  ProcessLog log_;
  std::unique_ptr<Services> services_;  // built by start(), then constant
  std::atomic<int64_t> lastSeen_{0};
  std::filesystem::path dataDir_, logDir_, cacheDir_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  // The tasks of the App and of the local actions (the context's): the watchdog, the window
  // opener, sweeps, probes, installs, support requests. Its stop is the App's stop. Declared
  // last: waited for before anything they use goes away.
  TaskGroup tasks_;
};

// The program's entry: runs App with `env` (the real environment unless a test program changes
// some of it) and returns the exit status.
int runMain(int argc, char** argv, AppEnv env = {});

}  // namespace tolvex
