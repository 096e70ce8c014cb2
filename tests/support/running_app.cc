#include "support/running_app.h"

#include <chrono>
#include <utility>

namespace tolvex::testing {

using namespace std::chrono_literals;

AppEnv appEnv(const std::filesystem::path& base, std::ostream& out) {
  AppEnv env;
  env.base = base;
  env.out = &out;
  env.exit = [](int) {};
  return env;
}

void shortenInstallWaits(AppEnv& env) {
  env.installTimings.passPause = 50ms;
  env.installTimings.rebootWait = 400ms;
  env.installTimings.authWait = 400ms;
  env.installTimings.dial = 3s;
  env.packTimings.manifestLimit = 3s;
  env.discoveryTimings.probeAuthWait = 300ms;
}

std::optional<int> RunningApp::start(AppEnv env, const std::vector<std::string>& args) {
  stop();
  app_ = std::make_unique<App>(std::move(env));
  auto code = app_->start(args);
  if (code) return code;
  serving_ = std::thread([app = app_.get()] { app->serve(); });
  return std::nullopt;
}

void RunningApp::stop() {
  if (!app_) return;
  app_->stop();
  if (serving_.joinable()) serving_.join();
  app_.reset();
}

httplib::Client RunningApp::client() const { return httplib::Client("127.0.0.1", port()); }

httplib::Result RunningApp::post(const std::string& path) const {
  auto c = client();
  c.set_read_timeout(10s);
  return c.Post(path, "", "text/plain");
}

httplib::Result RunningApp::get(const std::string& path) const { return client().Get(path); }

std::string RunningApp::logOf(const std::string& ip) const {
  return textOf(get("/api/log?ip=" + ip));
}

std::string textOf(const httplib::Result& r) { return r ? r->body : "no answer"; }

}  // namespace tolvex::testing
