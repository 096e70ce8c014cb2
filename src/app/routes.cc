// The route table, the guard in front of it, the page files and the state document.
#include <algorithm>
#include <map>

#include "app/app_impl.h"
#include "app/http_util.h"
#include "app/ui_files.h"
#include "app/window.h"
#include "base/version.h"
#include "discovery/nets.h"
#include "discovery/scan.h"
#include "platform/browser.h"
#include "platform/system.h"

namespace tolvex {
namespace {

const char* const kActionRoutes[] = {"/api/scan", "/api/add",  "/api/install",
                                     "/api/ci",   "/api/open", "/api/quit"};

bool isActionRoute(const std::string& path) {
  return std::find_if(std::begin(kActionRoutes), std::end(kActionRoutes),
                      [&](const char* r) { return path == r; }) != std::end(kActionRoutes);
}

}  // namespace

bool guardPasses(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (host != "127.0.0.1" && host != "localhost") return false;
  if (isActionRoute(req.path) && req.method != "POST") return false;
  if (req.path.starts_with("/api/") && req.method == "POST" && req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && !origin.starts_with("http://127.0.0.1:") &&
        !origin.starts_with("http://localhost:")) {
      return false;
    }
  }
  return true;
}

namespace {

void servePageFile(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  std::string_view name = req.path;
  if (name == "/") name = "/index.html";
  name.remove_prefix(1);
  const UiFile* f = findUiFile(name);
  if (f == nullptr) {
    res.status = 404;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  if (req.method == "HEAD") {
    res.set_header("Content-Type", std::string(contentTypeFor(name)));
    return;
  }
  res.set_content(f->data.data(), f->data.size(), std::string(contentTypeFor(name)).c_str());
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

bool ipLess(const std::string& a, const std::string& b) {
  auto x = ipv4Bytes(a);
  auto y = ipv4Bytes(b);
  if (!x || !y) return a < b;
  return *x < *y;
}

nlohmann::ordered_json stateDocument(const std::string& dataDir,
                                     std::vector<SpeakerFields> speakers,
                                     nlohmann::ordered_json pack, nlohmann::ordered_json nets,
                                     bool scanning, int64_t round) {
  std::stable_sort(
      speakers.begin(), speakers.end(),
      [](const SpeakerFields& a, const SpeakerFields& b) { return ipLess(a.IP, b.IP); });
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : speakers) list.push_back(s.toJson());
  nlohmann::ordered_json doc;
  doc["dataDir"] = dataDir;
  doc["nets"] = std::move(nets);
#ifdef _WIN32
  doc["os"] = "windows";
#else
  doc["os"] = "linux";
#endif
  doc["pack"] = std::move(pack);
  doc["round"] = round;
  doc["scanning"] = scanning;
  doc["speakers"] = std::move(list);
  doc["ver"] = std::string(kVersion);
  return doc;
}

void App::dispatch(const httplib::Request& req, httplib::Response& res) {
  auto it = impl_->routes.find(req.path);
  if (it != impl_->routes.end()) {
    it->second(req, res);
    return;
  }
  servePageFile(req, res);
}

void App::buildRoutes() {
  auto& routes = impl_->routes;
  routes["/api/hello"] = [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(fmt::format("ok {}", kVersion), "text/plain; charset=utf-8");
  };
  routes["/api/state"] = [this](const httplib::Request&, httplib::Response& res) {
    lastSeen_.store(ctx_.now());
    auto speakers = ctx_.registry.snapshot();
    auto pack = packJson(ctx_.pack);
    auto scan = scanStatus();
    writeJSON(res, stateDocument(platform::pathText(dataDir_), std::move(speakers), std::move(pack),
                                 netsJson(localNets()), scan.first, scan.second));
  };
  routes["/api/quit"] = [this](const httplib::Request&, httplib::Response& res) {
    if (ctx_.registry.busy()) {
      res.status = 200;
      res.set_content("busy", "text/plain; charset=utf-8");
      return;
    }
    answerOK(res);
    runLater(env_.timings.quitDelay, [this] { exitProcess(0); });
  };
  routes["/api/open"] = [this](const httplib::Request& req, httplib::Response& res) {
    auto target = openTarget(req.get_param_value("u"), logDir_);
    if (!target) {
      answerError(res, 400, "no");
      return;
    }
    platform::openDefault(*target);
    answerOK(res);
  };
  routes["/api/scan"] = [this](const httplib::Request&, httplib::Response& res) {
    ctx_.spawn([this] { scan(*discovery_); });
    answerOK(res);
  };
  routes["/api/add"] = [this](const httplib::Request& req, httplib::Response& res) {
    auto target = parseAddTarget(req.get_param_value("ip"));
    if (!target) {
      answerError(res, 400, target.error().message);
      return;
    }
    ctx_.spawn([this, t = *target] { addSpeaker(*discovery_, t); });
    answerOK(res);
  };
  routes["/api/install"] = [this](const httplib::Request& req, httplib::Response& res) {
    if (!apiInstall(*installer_, req.get_param_value("ip"), req.get_param_value("reboot"))) {
      answerError(res, 409, "busy");
      return;
    }
    answerOK(res);
  };
  routes["/api/ci"] = [this](const httplib::Request& req, httplib::Response& res) {
    if (!apiCi(*assist_, req.get_param_value("ip"))) {
      answerError(res, 409, "busy");
      return;
    }
    answerOK(res);
  };
  routes["/api/log"] = [this](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    if (auto text = ctx_.registry.logOf(req.get_param_value("ip"))) {
      res.set_content(*text, "text/plain; charset=utf-8");
    }
  };
}

}  // namespace tolvex
