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
nlohmann::ordered_json stateDocument(const std::string& dataDir,
                                     std::vector<SpeakerFields> speakers,
                                     nlohmann::ordered_json pack, nlohmann::ordered_json nets,
                                     bool scanning, int64_t round);

}  // namespace tolvex
