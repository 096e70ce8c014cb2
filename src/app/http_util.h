// The three answer shapes of the local service.
#pragma once

#include <httplib.h>

#include <string>

namespace tolvex {

// An accepted action: 200 with the body "ok".
void answerOK(httplib::Response& res);

// A refusal or error: `status`, plain text with nosniff, the text and a line feed.
void answerError(httplib::Response& res, int status, const std::string& text);

// A JSON document: 200, application/json, the JSON text `json` and a line feed.
void writeJSON(httplib::Response& res, std::string json);

}  // namespace tolvex
