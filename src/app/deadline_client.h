// An HTTP client for the hand-over's requests to a running instance on 127.0.0.1, in which one
// time limit covers each whole request, from connecting to the end of the answer's body. The
// library's own limits apply to each socket operation, so a local program that sends a byte now
// and then would hold a request for as long as it liked.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>

namespace tolvex {

class DeadlineClient {
 public:
  // Requests go to 127.0.0.1:`port`, each within `limit`. An answer longer than `maxAnswerBytes`
  // (head and body) fails the request.
  DeadlineClient(int port, std::chrono::milliseconds limit, size_t maxAnswerBytes = 64 * 1024);
  ~DeadlineClient();
  DeadlineClient(const DeadlineClient&) = delete;
  DeadlineClient& operator=(const DeadlineClient&) = delete;

  // Not thread-safe: one request at a time.
  httplib::Result get(const std::string& path);
  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& contentType);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex
