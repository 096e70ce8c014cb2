// The route table, the guard in front of it, the page files and the state document.
#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "app/app_impl.h"
#include "app/http_util.h"
#include "app/ui_files.h"
#include "app/window.h"
#include "base/json_text.h"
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

namespace {

// The JSON text of a small document part, as the library writes it.
std::string dumpJson(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The records in the document's order: by ipLess of their IP, records that compare equal in the
// order given. Each address is parsed once, not at every comparison.
std::vector<const SpeakerFields*> sortedByIp(const std::vector<SpeakerFields>& speakers) {
  struct Entry {
    const SpeakerFields* s;
    std::optional<std::array<unsigned char, 4>> v4;
  };
  std::vector<Entry> entries;
  entries.reserve(speakers.size());
  for (const auto& s : speakers) entries.push_back({&s, ipv4Bytes(s.IP)});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (!a.v4 || !b.v4) return a.s->IP < b.s->IP;
    return *a.v4 < *b.v4;
  });
  std::vector<const SpeakerFields*> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.s);
  return out;
}

// Room for the document's text, so that it is written into one allocation: the keys,
// punctuation, numbers and booleans of a record take at most 420 bytes, its texts their own
// length (escapes, which grow a text, are rare and then cost one more allocation).
size_t textSizeHint(const std::vector<SpeakerFields>& speakers) {
  size_t n = 0;
  for (const auto& s : speakers) {
    n += 420 + s.IP.size() + s.Model.size() + s.Serial.size() + s.Mac.size() + s.AppVer.size() +
         s.State.text().size() + s.Step.text().size() + s.StepArg.size() + s.Sub.text().size() +
         s.Speed.size() + s.Err.text().size() + s.ErrArg.size() + s.CiCode.size() +
         s.CiSt.text().size() + s.CiMsg.size() + s.CiErr.size();
  }
  return n;
}

}  // namespace

std::string stateDocument(const std::string& dataDir, const std::vector<SpeakerFields>& speakers,
                          const nlohmann::ordered_json& pack, const nlohmann::ordered_json& nets,
                          bool scanning, int64_t round) {
#ifdef _WIN32
  constexpr std::string_view kOs = "windows";
#else
  constexpr std::string_view kOs = "linux";
#endif
  std::string netsText = dumpJson(nets);
  std::string packText = dumpJson(pack);
  std::string out;
  out.reserve(256 + dataDir.size() + netsText.size() + packText.size() + textSizeHint(speakers));
  out += "{\"dataDir\":";
  appendJsonString(out, dataDir);
  out += ",\"nets\":";
  out += netsText;
  out += ",\"os\":";
  appendJsonString(out, kOs);
  out += ",\"pack\":";
  out += packText;
  out += ",\"round\":";
  appendJsonInt(out, round);
  out += ",\"scanning\":";
  appendJsonBool(out, scanning);
  out += ",\"speakers\":[";
  bool first = true;
  for (const SpeakerFields* s : sortedByIp(speakers)) {
    if (!first) out += ',';
    first = false;
    s->appendJson(out);
  }
  out += "],\"ver\":";
  appendJsonString(out, kVersion);
  out += '}';
  return out;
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
    lastSeen_.store(env_.now());
    auto speakers = registry().snapshot();
    auto packDoc = packJson(pack());
    auto scan = scanStatus();
    writeJSON(res,
              stateDocument(platform::pathText(dataDir_), std::move(speakers), std::move(packDoc),
                            netsJson(localNets()), scan.first, scan.second));
  };
  routes["/api/quit"] = [this](const httplib::Request&, httplib::Response& res) {
    if (registry().busy()) {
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
    tasks_.spawn([this] { scan(discovery()); });
    answerOK(res);
  };
  routes["/api/add"] = [this](const httplib::Request& req, httplib::Response& res) {
    auto target = parseAddTarget(req.get_param_value("ip"));
    if (!target) {
      answerError(res, 400, target.error().message);
      return;
    }
    tasks_.spawn([this, t = *target] { addSpeaker(discovery(), t); });
    answerOK(res);
  };
  routes["/api/install"] = [this](const httplib::Request& req, httplib::Response& res) {
    if (!apiInstall(installer(), req.get_param_value("ip"), req.get_param_value("reboot"))) {
      answerError(res, 409, "busy");
      return;
    }
    answerOK(res);
  };
  routes["/api/ci"] = [this](const httplib::Request& req, httplib::Response& res) {
    if (!apiCi(assist(), req.get_param_value("ip"))) {
      answerError(res, 409, "busy");
      return;
    }
    answerOK(res);
  };
  routes["/api/log"] = [this](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    if (auto text = registry().logOf(req.get_param_value("ip"))) {
      res.set_content(*text, "text/plain; charset=utf-8");
    }
  };
}

}  // namespace tolvex
