#include "app/http_util.h"

namespace tolvex {

void answerOK(httplib::Response& res) {
  res.status = 200;
  res.set_content("ok", "text/plain; charset=utf-8");
}

void answerError(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void writeJSON(httplib::Response& res, const nlohmann::ordered_json& value) {
  res.status = 200;
  // Replace invalid UTF-8 rather than fail: a speaker may report any bytes as its model.
  res.set_content(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                  "application/json; charset=utf-8");
}

}  // namespace tolvex
