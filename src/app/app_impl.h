// App's private parts, shared by its source files.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"

namespace tolvex {

struct App::Impl {
  httplib::Server server;
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;           // guarded by stopMu
  bool serving = false;            // guarded by stopMu: serve() is inside the accept loop's call
  std::vector<std::thread> tasks;  // the watchdog and the window opener
};

// The state document: the JSON object /api/state answers with.
// Returns its JSON text: the members in key order, "speakers" sorted by ipLess of their IP
// (records that compare equal stay in the order given), each record in field order. `pack` and
// `nets` are written by the JSON library, the rest as base/json_text.h writes JSON, so the text
// is byte for byte what the library writes for the same document. Pure; any thread.
std::string stateDocument(const std::string& dataDir, const std::vector<SpeakerFields>& speakers,
                          const nlohmann::ordered_json& pack, const nlohmann::ordered_json& nets,
                          bool scanning, int64_t round);

}  // namespace tolvex
