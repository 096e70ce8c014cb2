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

void writeJSON(httplib::Response& res, std::string json) {
  res.status = 200;
  json += '\n';
  res.body = std::move(json);
  res.set_header("Content-Type", "application/json; charset=utf-8");
}

}  // namespace tolvex
