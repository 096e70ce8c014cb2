// A release server for tests and the demo: serves the files of one folder on 127.0.0.1 over
// HTTP or HTTPS, answers byte-range requests, records every request, and misbehaves on demand.
//
// A pack folder (pack_folder.h) holds "tolvex/pack.json" and the files it names, so a server on
// that folder answers fetchPack at base() and every relative URL of the manifest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace packserver {

struct Source;

// Certificate and key (PEM files) of an HTTPS server.
struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// How to answer one request. The default answers normally: 200 with the whole file, or 206 with
// the part a "bytes=N-" or "bytes=N-M" Range asks for, 416 when N is past the end, 404 when the
// path names no file.
struct Fault {
  int status = 0;                     // answer this status with the file's whole body (or `body`)
  std::optional<std::string> body{};  // answer this text instead of the file
  bool ignoreRange = false;           // answer 200 with the whole file even to a Range
  bool answer416 = false;             // answer 416 whatever was asked
  std::string redirect{};             // answer 302 with this Location
  int64_t dropAfter = -1;             // close the connection after this many body bytes
  int64_t stallAfter = -1;            // after this many body bytes send nothing more (see stallFor)
  std::chrono::milliseconds stallFor{30000};  // how long a stall lasts before the drop
  std::chrono::milliseconds delay{0};         // wait this long before answering
  // Answer 200 (or `status`) with `body` (if given) and then this text over and over, instead of
  // the file and whatever range was asked: `repeatBytes` bytes of it in all, the last copy cut
  // short, or without end when it is -1 (chunked, until the client goes away or the server
  // stops). The server's memory stays that of one piece however long the body.
  std::optional<std::string> repeat{};
  int64_t repeatBytes = -1;
};

// One request as received.
struct SeenRequest {
  std::string path;       // decoded path, without the query
  std::string query;      // the raw query text after "?", or empty
  std::string range;      // the Range header, or empty
  std::string userAgent;  // the User-Agent header, or empty
};

class PackServer {
 public:
  // Serves `root` on 127.0.0.1:`port` (0 picks a free port), over TLS when `tls` is given.
  // Check ok() afterwards.
  explicit PackServer(std::filesystem::path root, std::optional<TlsFiles> tls = std::nullopt,
                      int port = 0);
  ~PackServer();
  PackServer(const PackServer&) = delete;
  PackServer& operator=(const PackServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing "/".
  std::string base() const;

  // Queues `f` for the next request of `path` only; queued faults are used in order.
  void pushFault(const std::string& path, Fault f);
  // Uses `f` for every request of `path` that finds no queued fault, until clearFaults().
  void setFault(const std::string& path, Fault f);
  void clearFaults();

  // Every request so far, in arrival order; or only those of `path`.
  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests(const std::string& path) const;
  size_t count(const std::string& path) const { return requests(path).size(); }

  // Blocks until the server stops (used by the program form).
  void wait();
  // Ends stalls, stops listening and joins the server thread. Idempotent.
  void stop();

 private:
  Fault takeFault(const std::string& path);
  void handle(const httplib::Request& req, httplib::Response& res);
  // Adds the request to the record.
  void record(const httplib::Request& req);
  // Answers the faults that need no body (a delay cut short by stop, a redirect, a forced 416);
  // false when the request is still to be answered.
  bool answerWithoutBody(const Fault& f, httplib::Response& res);
  // Streams the fault's repeated text, `f.repeatBytes` bytes or without end.
  void streamRepeat(httplib::Response& res, const Fault& f);
  // Streams `length` bytes of `src` from `offset` on, stalling or dropping as `f` says.
  void streamBody(httplib::Response& res, std::shared_ptr<Source> src, size_t offset, size_t length,
                  const Fault& f);
  // Waits until `d` has passed or the server stops; false when it stops.
  bool pause(std::chrono::milliseconds d);

  std::filesystem::path root_;
  bool tls_ = false;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::vector<SeenRequest> seen_;
  std::map<std::string, std::deque<Fault>> queued_;
  std::map<std::string, Fault> standing_;
};

}  // namespace packserver
