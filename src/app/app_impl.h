// App's private parts, shared by its source files.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/local_server.h"

namespace tolvex {

struct App::Impl {
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit Impl(LocalServer::Screen screen, LocalServer::Handler handle, ServerLimits limits)
      : server(limits, std::move(screen), std::move(handle)) {}

  LocalServer server;
  std::map<std::string, Handler> routes;  // filled by buildRoutes before serving; read-only after
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;           // guarded by stopMu
  std::vector<std::thread> tasks;  // the watchdog and the window opener
};

// Whether a request may reach the routes: loopback host names only, action routes only by
// POST, and no POST to the API from a page of another origin. Looks at the head only.
bool guardPasses(const httplib::Request& req);

// The state document: the JSON object /api/state answers with.
// Returns its JSON text: the members in key order, "speakers" sorted by ipLess of their IP
// (records that compare equal stay in the order given), each record in field order. `pack` and
// `nets` are written by the JSON library, the rest as base/json_text.h writes JSON, so the text
// is byte for byte what the library writes for the same document. Pure; any thread.
std::string stateDocument(const std::string& dataDir, const std::vector<SpeakerFields>& speakers,
                          const nlohmann::ordered_json& pack, const nlohmann::ordered_json& nets,
                          bool scanning, int64_t round);

}  // namespace tolvex
