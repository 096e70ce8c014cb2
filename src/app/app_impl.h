// App's private parts, shared by its source files.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/local_server.h"

namespace tolvex {

struct App::Impl {
  explicit Impl(LocalServer::Screen screen, LocalServer::Handler handle, ServerLimits limits)
      : server(limits, std::move(screen), std::move(handle)) {}

  LocalServer server;
  // Filled by buildRoutes before serving; read-only after.
  std::map<std::string, LocalServer::Handler> routes;
};

// The context and the subsystems on it. Built once by start(), from the command line and the
// environment; constant afterwards, apart from the refresher started with the background tasks
// and ended by stop().
struct App::Services {
  Services(TaskGroup& tasks, ContextOptions options, const AppEnv& env,
           const std::filesystem::path& cacheDir, const std::filesystem::path& logDir,
           ProgressLines& lines, CiQueue& queue, ProcessNote note)
      : ctx(tasks, std::move(options)),
        discovery(ctx, env.discoveryTimings),
        installer(
            ctx, cacheDir, logDir, env.installTimings,
            [&lines](Speaker& sp, std::string_view line) { lines.ciLog(sp, line); },
            std::move(note)),
        assist(ctx, installer, queue, env.assistTimings) {}

  Context ctx;
  Discovery discovery;
  Installer installer;
  Assist assist;
  std::optional<PackRefresher> refresher;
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
