// Where the application meets the subsystems: their state, their routes and their tasks.
#include <httplib.h>

#include "app/app_impl.h"

namespace tolvex {

void App::configure(const Options&) {}

void App::startBackground() {}

void App::stopBackground() {}

void App::addRoutes(
    std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>>&) {}

nlohmann::ordered_json App::packJson() {
  nlohmann::ordered_json pack;
  pack["err"] = "";
  return pack;
}

std::pair<bool, int64_t> App::scanStatus() { return {false, 0}; }

}  // namespace tolvex
