// Where the application meets the subsystems: their configuration, routes and tasks.
#include <httplib.h>

#include "app/app_impl.h"
#include "app/http_util.h"
#include "discovery/scan.h"

namespace tolvex {

void App::configure(const Options& opts) {
  if (!opts.base.empty()) pack_.serverBases = {opts.base};
}

void App::startBackground() { refresher_ = std::make_unique<PackRefresher>(pack_); }

void App::stopBackground() { refresher_.reset(); }

void App::addRoutes(
    std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>>&
        routes) {
  routes["/api/scan"] = [this](const httplib::Request&, httplib::Response& res) {
    tasks_.spawn([this] { scan(*discovery_); });
    answerOK(res);
  };
  routes["/api/add"] = [this](const httplib::Request& req, httplib::Response& res) {
    auto target = parseAddTarget(req.get_param_value("ip"));
    if (!target) {
      answerError(res, 400, target.error().message);
      return;
    }
    tasks_.spawn([this, t = *target] { addSpeaker(*discovery_, t); });
    answerOK(res);
  };

  installer_ = std::make_unique<Installer>(registry_, pack_, keys_, dataDir_, cacheDir_, logDir_);
  installer_->timings = env_.installTimings;
  installer_->adbTimings = env_.adbTimings;
  installer_->spawn = [this](std::function<void()> fn) { tasks_.spawn(std::move(fn)); };
  routes["/api/install"] = [this](const httplib::Request& req, httplib::Response& res) {
    if (!apiInstall(*installer_, req.get_param_value("ip"), req.get_param_value("reboot"))) {
      answerError(res, 409, "busy");
      return;
    }
    answerOK(res);
  };
  routes["/api/log"] = [this](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    if (auto text = apiLog(registry_, req.get_param_value("ip"))) {
      res.set_content(*text, "text/plain; charset=utf-8");
    }
  };
}

nlohmann::ordered_json App::packJson() { return tolvex::packJson(pack_); }

std::pair<bool, int64_t> App::scanStatus() {
  return {discovery_->scanning.load(), discovery_->round.load()};
}

}  // namespace tolvex
