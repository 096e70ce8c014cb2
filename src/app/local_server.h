// The HTTP server of the local service: cpp-httplib reads the requests and writes the answers,
// inside bounds that a local program or a foreign web page cannot push it past.
//
// - Every connection is served on a thread of its own, so an action never waits behind the
//   page's keep-alive polling connections. At most `maxConnections` are served at once; when all
//   are taken, the one that has waited longest for its next request (or is still sending one)
//   is closed to make room once it has waited `closeGrace`, unless bytes of a request wait in
//   its socket, and when every one is answering, the next connection waits in the listen
//   backlog until one ends.
// - A request's head and body must arrive, and its answer be taken, within `exchangeTimeout` of
//   its first byte (the first request's of its connection's start); a slower connection is
//   closed. Between requests a connection may idle for `keepAliveTimeout`.
// - A head may take `maxHeadBytes`, a body `maxBodyBytes`: a longer body is answered 413 "too
//   large" before it is read, and the connection closes. A request with neither Content-Length
//   nor Transfer-Encoding has no body (RFC 9112, 6.3). Bodies are read and dropped; handlers see
//   the head only.
// - `screen` sees every request's head before any of its body is read, and may answer it there.
// - Every method token reaches the handlers, not only those the library knows.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tolvex {

struct ServerLimits {
  int maxConnections = 32;
  std::chrono::milliseconds closeGrace{50};
  std::chrono::milliseconds exchangeTimeout{4000};
  std::chrono::milliseconds keepAliveTimeout{5000};
  int requestsPerConnection = 100;
  size_t maxHeadBytes = 64 * 1024;
  size_t maxBodyBytes = 64 * 1024;
};

class LocalServer {
 public:
  // Answers a request from its head alone when it returns true.
  using Screen = std::function<bool(const httplib::Request&, httplib::Response&)>;
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // `screen` and `handle` run on the connections' threads, concurrently.
  LocalServer(ServerLimits limits, Screen screen, Handler handle);
  ~LocalServer();  // stops serving and waits for the connections
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Called with the listening socket before it is bound.
  void setListenerOptions(std::function<void(socket_t)> fn);

  // Binds `host`:`port` (0: a free port) and listens. Returns the port, or -1 with errno set.
  int bind(const std::string& host, int port);

  // Accepts and serves connections until stop() (returns true) or an error of the listener
  // (returns false with errno set). Call once, after bind().
  bool serve();

  // Makes serve() return: closes the listener and every connection that is not answering, and
  // waits for the rest to finish their answer. Any thread; a second call does nothing.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex
