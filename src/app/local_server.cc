#include "app/local_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <list>
#include <optional>
#include <string_view>

#include "app/bounded_stream.h"
#include "app/http_util.h"
#include "base/mutex.h"
#include "base/task_group.h"

namespace tolvex {
namespace {

using Clock = std::chrono::steady_clock;

// One connection being served, as the cap sees it.
struct Connection {
  explicit Connection(socket_t s) : sock(s) {}
  socket_t sock;
  bool answering = false;   // a handler runs or its answer is written: not to be closed now
  bool closing = false;     // shut down to make room or to stop; its thread is ending
  Clock::time_point since;  // when it last began to wait for, or to read, a request
};

// The cap on connections served at once. A connection's socket is shut down here only while
// the connection is listed, and its thread closes the socket only after leaving, so a socket
// number is never shut down after the system has given it to another connection. Thread-safe.
class Connections {
 public:
  Connections(int max, std::chrono::milliseconds grace) : max_(max), grace_(grace) {}

  int max() const { return max_; }

  // On the accepting thread, before a connection's thread starts: waits for a free place. While
  // all are taken, closes the connection that has waited longest for its next request (or has
  // been reading one longest), once it has waited `grace`, passing over those whose socket holds
  // bytes not yet read; when every one is answering, waits for one to end.
  void admit() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!stopping_ && running_ >= max_) {
      if (running_ - closing_ < max_) {
        changed_.wait(mu_);
        continue;
      }
      bool pending = false;
      Connection* oldest = longestWaiting(pending);
      if (oldest == nullptr && pending) {
        // Requests have arrived and wait for their threads: look again once they may have
        // been taken in.
        changed_.waitFor(mu_, grace_);
      } else if (oldest == nullptr) {
        changed_.wait(mu_);
      } else if (auto due = oldest->since + grace_; Clock::now() < due) {
        changed_.waitUntil(mu_, due);
      } else {
        close(*oldest);
      }
    }
    ++running_;
  }

  // On the connection's thread, first and last.
  void join(Connection& c) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    c.since = Clock::now();
    open_.push_back(&c);
    if (stopping_) close(c);
  }
  void leave(Connection& c) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    open_.remove(&c);
    if (c.closing) --closing_;
    --running_;
    changed_.notifyAll();
  }

  // Marks `c` answering, or waiting for its next request again. Returns false when `c` is
  // being closed.
  bool setAnswering(Connection& c, bool on) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    c.answering = on;
    if (!on) {
      c.since = Clock::now();
      if (stopping_) close(c);
      changed_.notifyAll();
    }
    return !c.closing;
  }

  // Closes every connection that is not answering, and the others once they have answered.
  void stop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    stopping_ = true;
    for (Connection* c : open_) {
      if (!c->answering) close(*c);
    }
    changed_.notifyAll();
  }

 private:
  // The connection to close for room, or nullptr. One whose socket holds bytes not yet read is
  // passed over (`pending` tells of it): its request has arrived, and only its thread is slow
  // to take it in, as threads are on a busy machine; closing it would lose a whole request.
  Connection* longestWaiting(bool& pending) REQUIRES(mu_) {
    Connection* oldest = nullptr;
    for (Connection* c : open_) {
      if (c->answering || c->closing) continue;
      if (oldest != nullptr && oldest->since <= c->since) continue;
      if (httplib::detail::select_read(c->sock, 0, 0) > 0) {
        pending = true;
        continue;
      }
      oldest = c;
    }
    return oldest;
  }
  void close(Connection& c) REQUIRES(mu_) {
    if (c.closing) return;
    c.closing = true;
    ++closing_;
    httplib::detail::shutdown_socket(c.sock);
  }

  const int max_;
  const std::chrono::milliseconds grace_;
  // Guards the fields below and the `answering`, `closing` and `since` of every listed
  // connection; a leaf.
  Mutex mu_;
  CondVar changed_;
  std::list<Connection*> open_ GUARDED_BY(mu_);  // joined and not yet left
  int running_ GUARDED_BY(mu_) = 0;              // admitted and not yet left
  int closing_ GUARDED_BY(mu_) = 0;              // listed and shut down
  bool stopping_ GUARDED_BY(mu_) = false;
};

// The library's task queue: every connection on a thread of its own, once the cap admits it.
// A connection that has left the cap may still be ending on its thread; a new thread starts only
// once that one is gone, so the threads stay within the cap as well as the connections.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(Connections& connections) : connections_(connections) {}
  void enqueue(std::function<void()> fn) override {
    connections_.admit();
    threads_.waitFewerThan(static_cast<size_t>(connections_.max()));
    threads_.spawn(std::move(fn));
  }
  void shutdown() override { threads_.wait(); }

 private:
  Connections& connections_;
  TaskGroup threads_;
};

// How a request's body is framed (RFC 9112, 6).
enum class Body { none, length, chunked, invalid };

// One request and its answer on a connection, as the hooks inside the library's request
// handling see it.
struct Exchange {
  Exchange(BoundedStream& s, Connection& c, Clock::time_point d)
      : stream(s), connection(c), deadline(d) {}
  BoundedStream& stream;
  Connection& connection;
  Clock::time_point deadline;
  std::optional<std::string> method;  // a token the library does not parse, handed to it as GET
  bool headRead = false;              // the library parsed the head and handed it over
  Body body = Body::none;
  uint64_t length = 0;  // Body::length only
  bool expectContinue = false;
  bool closeAfter = false;                 // the connection closes after the answer
  std::optional<httplib::Response> early;  // the screen's answer
  uint64_t skipAfter = 0;                  // body bytes to read past after the answer
};

// The exchange in progress on this thread. The library calls its hooks on the thread that
// serves the connection, one exchange at a time.
thread_local Exchange* current = nullptr;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The methods the library's request-line parser accepts; it refuses every other token with 400.
bool libraryParses(std::string_view method) {
  for (std::string_view m :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"}) {
    if (method == m) return true;
  }
  return false;
}

// When the next request's method is a token the library does not parse, hands the request to
// it as GET and returns the token, which readHead gives back to the request.
std::optional<std::string> takeForeignMethod(BoundedStream& stream) {
  constexpr size_t kLongest = 32;
  auto head = stream.peek(' ', kLongest + 1);
  auto end = head.find(' ');
  if (end == std::string_view::npos || end == 0 || end > kLongest) return std::nullopt;
  auto token = head.substr(0, end);
  if (!std::all_of(token.begin(), token.end(), isTokenChar) || libraryParses(token)) {
    return std::nullopt;
  }
  std::string method(token);
  stream.replaceUnread(end, "GET");
  return method;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The framing of a request's body from its head. Several Content-Length values that differ, one
// that is not a number, and Transfer-Encoding together with Content-Length or with any coding but
// chunked are invalid.
Body bodyOf(const httplib::Request& req, uint64_t& length) {
  auto te = req.get_header_value_count("Transfer-Encoding");
  auto cl = req.get_header_value_count("Content-Length");
  if (te > 0) {
    bool chunked =
        te == 1 && cl == 0 && equalsNoCase(req.get_header_value("Transfer-Encoding"), "chunked");
    return chunked ? Body::chunked : Body::invalid;
  }
  if (cl == 0) return Body::none;
  std::string first = req.get_header_value("Content-Length");
  for (size_t i = 1; i < cl; ++i) {
    if (req.get_header_value("Content-Length", i) != first) return Body::invalid;
  }
  if (first.empty() || first.size() > 18 ||
      !std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Body::invalid;
  }
  length = std::stoull(first);
  return length == 0 ? Body::none : Body::length;
}

// Reads past `n` body bytes.
bool skipBytes(BoundedStream& stream, uint64_t n) {
  char buf[4096];
  while (n > 0) {
    auto got = stream.read(buf, static_cast<size_t>(std::min<uint64_t>(n, sizeof buf)));
    if (got <= 0) return false;
    n -= static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

class LocalServer::Impl : public httplib::Server {
 public:
  Impl(ServerLimits limits, Screen screen, Handler handle)
      : limits_(limits),
        screen_(std::move(screen)),
        handle_(std::move(handle)),
        connections_(limits.maxConnections, limits.closeGrace) {
    new_task_queue = [this] { return new ConnectionThreads(connections_); };
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      route(req, res);
      return HandlerResponse::Handled;
    });
    // A stream's writes do not block where the system allows it; elsewhere (Windows) the
    // socket's send time-out bounds a send that finds too little room.
    set_write_timeout(limits.exchangeTimeout);
    // What the answers' Keep-Alive header announces.
    set_keep_alive_max_count(static_cast<size_t>(limits.requestsPerConnection));
    set_keep_alive_timeout(std::max<time_t>(1, limits.keepAliveTimeout.count() / 1000));
  }

  bool serve() { return listen_after_bind(); }

  void stopServing() {
    connections_.stop();
    // The library's stop() does nothing before listening has begun; closing the listener here
    // also ends a serve() that is only about to begin.
    auto sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    Connection connection(sock);
    connections_.join(connection);
    serveConnection(connection);
    connections_.leave(connection);
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
    return true;
  }

  void serveConnection(Connection& connection) {
    BoundedStream stream(connection.sock);
    auto start = Clock::now();
    for (int n = limits_.requestsPerConnection; n > 0; --n) {
      if (svr_sock_ == INVALID_SOCKET) return;
      bool first = n == limits_.requestsPerConnection;
      auto idleUntil =
          first ? start + limits_.exchangeTimeout : Clock::now() + limits_.keepAliveTimeout;
      if (!stream.waitReadable(idleUntil)) return;
      auto begin = first ? start : Clock::now();
      if (!serveExchange(connection, stream, begin + limits_.exchangeTimeout, n == 1)) return;
    }
  }

  // Serves one request; returns whether the connection may carry another.
  bool serveExchange(Connection& connection, BoundedStream& stream, Clock::time_point deadline,
                     bool last) {
    stream.limit(deadline, limits_.maxHeadBytes);
    Exchange ex(stream, connection, deadline);
    ex.method = takeForeignMethod(stream);
    current = &ex;
    bool closed = false;
    bool ok =
        process_request(stream, last, closed, [&](httplib::Request& req) { readHead(ex, req); });
    current = nullptr;
    if (!connections_.setAnswering(connection, false)) return false;
    // A request the library answered itself (a malformed head or Range) reached neither the
    // screen nor readHead, so its body, if any, was not skipped: nothing after it is a request.
    if (!ok || closed || !ex.headRead || ex.closeAfter || stream.exhausted()) return false;
    return skipBytes(stream, ex.skipAfter);
  }

  // Called by the library once the head is read, before any of the body.
  void readHead(Exchange& ex, httplib::Request& req) {
    ex.headRead = true;
    if (ex.method) req.method = *ex.method;
    // The answer to a request that expects 100 (Continue) comes from route(): only once the
    // screen has let it pass is the client asked for its body.
    ex.expectContinue = equalsNoCase(req.get_header_value("Expect"), "100-continue");
    req.headers.erase("Expect");
    ex.body = bodyOf(req, ex.length);
    httplib::Response early;
    if (screen_(req, early)) ex.early = std::move(early);
    bool tooLarge = ex.body == Body::length && ex.length > limits_.maxBodyBytes;
    // A body that is not read, or whose end can only be found by reading it, ends the
    // connection; a refused client that waits for 100 (Continue) may never send its body.
    ex.closeAfter = ex.body == Body::invalid || ex.body == Body::chunked || tooLarge ||
                    (ex.early && ex.expectContinue && ex.body != Body::none);
    if (ex.closeAfter) {
      req.headers.erase("Connection");
      req.set_header("Connection", "close");
    }
    // Chunk sizes and line ends count against the budget too.
    ex.stream.limit(ex.deadline, limits_.maxBodyBytes + limits_.maxHeadBytes);
  }

  // Every request that the library has parsed ends here, whatever its method or path.
  void route(const httplib::Request& req, httplib::Response& res) {
    Exchange& ex = *current;
    if (ex.early) {
      res = std::move(*ex.early);
      if (ex.body == Body::length && !ex.closeAfter) ex.skipAfter = ex.length;
      return;
    }
    if (ex.body == Body::invalid) {
      answerError(res, 400, "bad request");
      return;
    }
    if (ex.body == Body::length && ex.length > limits_.maxBodyBytes) {
      answerError(res, 413, "too large");
      return;
    }
    if (!readBody(ex, res)) return;
    if (!connections_.setAnswering(ex.connection, true)) {
      // Closed to make room while the request was still arriving: nothing can be answered.
      ex.closeAfter = true;
      res.status = 503;
      return;
    }
    handle_(req, res);
  }

  // Reads past the body; on failure answers and marks the connection to close.
  bool readBody(Exchange& ex, httplib::Response& res) {
    if (ex.body == Body::none) return true;
    if (ex.expectContinue) {
      std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
      httplib::detail::write_data(ex.stream, go.data(), go.size());
    }
    bool tooLarge = false;
    bool ok = ex.body == Body::length
                  ? skipBytes(ex.stream, ex.length)
                  : httplib::detail::read_content_chunked(
                        ex.stream,
                        [&, got = size_t{0}](const char*, size_t n, uint64_t, uint64_t) mutable {
                          got += n;
                          tooLarge = got > limits_.maxBodyBytes;
                          return !tooLarge;
                        });
    if (ok) return true;
    ex.closeAfter = true;
    if (tooLarge) {
      answerError(res, 413, "too large");
    } else {
      answerError(res, 400, "bad request");
    }
    return false;
  }

  const ServerLimits limits_;
  const Screen screen_;
  const Handler handle_;
  Connections connections_;
};

LocalServer::LocalServer(ServerLimits limits, Screen screen, Handler handle)
    : impl_(std::make_unique<Impl>(limits, std::move(screen), std::move(handle))) {}

LocalServer::~LocalServer() { stop(); }

void LocalServer::setListenerOptions(std::function<void(socket_t)> fn) {
  impl_->set_socket_options(std::move(fn));
}

int LocalServer::bind(const std::string& host, int port) {
  if (port == 0) return impl_->bind_to_any_port(host);
  return impl_->bind_to_port(host, port) ? port : -1;
}

bool LocalServer::serve() { return impl_->serve(); }

void LocalServer::stop() { impl_->stopServing(); }

}  // namespace tolvex
