// Test helper: the program (App) running in the test's own process, serving its local service on
// 127.0.0.1, and the few requests that the end-to-end suites send to it. POSIX and Windows.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"

namespace tolvex::testing {

// An environment for an App under test: its data directory under `base`, its standard output
// into `out` (which must outlive the App), and an exit that ends nothing, so that App::serve
// returns only on stop(). Everything else is the program's own; a suite changes what it needs.
AppEnv appEnv(const std::filesystem::path& base, std::ostream& out);

// Shortens in `env` the waits of installs on simulated speakers on loopback: the pause between
// passes (50 ms), the waits for a reboot and for a speaker to allow the key (400 ms each), the
// install's dial (3 s), the manifest's time limit (3 s) and a probe's wait for the key (300 ms).
// The other timings stay as they are.
void shortenInstallWaits(AppEnv& env);

// Owns an App and the thread its serve() runs on. Not thread-safe: start(), stop() and app() are
// called by one thread at a time, normally the test's (never a task of the App); while the App
// serves, any thread may send it requests. The App lives from start() until stop(), also when
// start() refused to serve, so that the test can look at it.
class RunningApp {
 public:
  RunningApp() = default;
  ~RunningApp() { stop(); }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  // Stops the App held from an earlier start, makes a new one from `env` and starts it with the
  // command line `args`. Returns what App::start returned: nullopt when the App is serving on
  // this object's thread, else the exit code (then nothing serves).
  std::optional<int> start(AppEnv env, const std::vector<std::string>& args);

  // App::stop(), then waits for serve() to return and destroys the App. Does nothing when no
  // App is held.
  void stop();

  // The App of the last start(); there must be one.
  App& app() { return *app_; }
  App* operator->() { return app_.get(); }
  int port() const { return app_->port(); }

  // A client of the local service at 127.0.0.1:port(), with httplib's own time limits.
  httplib::Client client() const;
  // POST `path` with an empty text/plain body, waiting up to 10 s for the answer.
  httplib::Result post(const std::string& path) const;
  // GET `path`.
  httplib::Result get(const std::string& path) const;
  // The body of GET /api/log?ip=`ip` (the speaker's log), or "no answer".
  std::string logOf(const std::string& ip) const;

 private:
  std::unique_ptr<App> app_;
  std::thread serving_;  // runs app_->serve() while the App serves
};

// The body of an answer, or "no answer" when none came.
std::string textOf(const httplib::Result& r);

}  // namespace tolvex::testing
