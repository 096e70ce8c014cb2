// A support server for tests and the demo: the maker's side of the assisted upgrade on
// 127.0.0.1, over HTTP or HTTPS.
//
// It files requests ("/ci/new") with a code and a token, answers polls ("/ci/poll") either from a
// script of replies that a test queues or from the state that the staff set through the console
// (go, message, shell command, cancel, close), keeps the progress lines ("/ci/log"), command
// outputs
// ("/ci/out") and end reports ("/ci/end") of each request, and records every request to "/ci/"
// as received. For people it serves a small staff console at "/console".
//
// Every other GET can be passed on to a release server (`upstream`), so that one base URL serves
// both the manifest and the support endpoints, as the program's one list of server base URLs
// expects.
//
// Thread-safe: the server's handlers, tests and the console may use it at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pack_server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace supportserver {

using packserver::TlsFiles;

// One command for a client, as a poll reply carries it.
struct Command {
  std::string id{};
  std::string type{};  // "go", "msg", "shell", "cancel", or anything else
  std::string cmd{};   // "shell": the command line
  std::string text{};  // "msg": the message
};

// One scripted answer to "/ci/poll". Queued replies are used in order, before the request's own
// state is consulted; the request's state does not change when a scripted reply is sent.
struct PollReply {
  std::string st{};
  std::vector<Command> cmds{};
  std::string msg{};
  bool gone = false;
  int status = 200;
  std::optional<std::string> body{};  // answer this text verbatim instead of the JSON above
  // Wait this long before answering; a client with a shorter limit sees no response.
  std::chrono::milliseconds delay{0};
};

// One scripted answer to "/ci/new".
struct NewReply {
  int status = 200;
  std::optional<std::string> body{};  // answer this text verbatim; no request is filed
  std::string code{};                 // the code to hand out; empty: a fresh one
  std::string token{};                // the token to hand out; empty: a fresh one
  std::string st = "wait";            // the request's first state
  std::chrono::milliseconds delay{0};
};

// A misbehaviour of one endpoint ("/ci/new", "/ci/poll", "/ci/log", ...), used in place of its
// own answer or scripted reply; the request is recorded all the same.
struct Fault {
  // Wait this long first (cut short when the server stops). With nothing below set, the
  // endpoint then answers as it would have: a slow server.
  std::chrono::milliseconds delay{0};
  int status = 200;  // the status of the answer below
  // Answer `status` (give it a 3xx; 307 and 308 keep the method and body) with this Location.
  std::string redirect{};
  // Answer this text, or `body` (when given), then `repeat` over and over and then `tail`:
  // `repeatBytes` bytes of repeats in all, the last copy cut short, or without end when it is
  // -1 (chunked, until the client goes away or the server stops). A body of any length is sent
  // from one piece of memory: `{"msg":"` + 200 MB of "a" + `"}` costs the server a few KiB.
  std::optional<std::string> body{};
  std::optional<std::string> repeat{};
  int64_t repeatBytes = -1;
  std::string tail{};

  // Whether the fault answers instead of the endpoint.
  bool answers() const { return !redirect.empty() || body || repeat; }
};

// One request to "/ci/..." as received.
struct SeenRequest {
  std::string method;
  std::string path;                           // without the query
  std::string query;                          // the raw text after "?", or empty
  std::map<std::string, std::string> params;  // the query, decoded
  std::string contentType;                    // the Content-Type header, or empty
  std::set<std::string> headers;              // names of every header, lower case
  std::string body;
  nlohmann::json json;  // the body decoded, or null when it is not JSON
  std::chrono::steady_clock::time_point at;
  std::string answer;  // "/ci/poll" only: the body answered, once sent
};

// A progress record of "/ci/log".
struct ProgressLine {
  std::string text;
  std::string step;
  std::optional<int64_t> pct;
};

// A shell command sent to a request and its output, once "/ci/out" brought it.
struct ShellRun {
  std::string id;
  std::string cmd;
  std::optional<std::string> output;
};

// A filed request as the staff see it.
struct Ticket {
  std::string code;
  std::string token;
  nlohmann::json fields;  // the "/ci/new" body
  std::string st;         // the state that polls answer with (unless scripted)
  bool gone = false;
  std::vector<Command> pending;  // commands for the next poll
  std::vector<ProgressLine> lines;
  std::vector<ShellRun> shells;
  std::vector<std::string> messages;  // messages sent by the staff, in order
  std::vector<nlohmann::json> ends;   // "/ci/end" bodies, in order
  int64_t polls = 0;
  std::chrono::steady_clock::time_point filed{};
  std::chrono::steady_clock::time_point lastPoll{};
};

class SupportServer {
 public:
  // Serves on 127.0.0.1:`port` (0 picks a free port), over TLS when `tls` is given; GETs outside
  // "/ci/" and "/console" go to `upstream` (a base URL "http://host:port") when it is not
  // empty. Check ok() afterwards.
  explicit SupportServer(std::optional<TlsFiles> tls = std::nullopt, int port = 0,
                         std::string upstream = "");
  ~SupportServer();
  SupportServer(const SupportServer&) = delete;
  SupportServer& operator=(const SupportServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing "/".
  std::string base() const;
  // base() + "/console".
  std::string consoleUrl() const { return base() + "/console"; }

  // Scripts: the next "/ci/new", and the next polls of request `code` (any request when empty;
  // replies queued for a code are used first).
  void pushNewReply(NewReply r);
  void pushPollReply(PollReply r, const std::string& code = "");
  // The scripted poll replies queued for `code` that no poll has taken yet.
  size_t queuedPollReplies(const std::string& code = "") const;

  // What the console's buttons do. Each returns false when no request has that code.
  // go: queues a "go" command and answers polls with "st" "go" until a progress record shows
  // the install running ("run"). message: queues a "msg" command. cancel: queues a "cancel"
  // command and answers "st" "cancel". expire: answers "gone" from now on.
  bool go(const std::string& code);
  bool message(const std::string& code, const std::string& text);
  bool cancel(const std::string& code);
  bool expire(const std::string& code);
  // Queues a "shell" command; returns its id, or nullopt when no request has that code.
  std::optional<std::string> shell(const std::string& code, const std::string& cmd);
  // While on, "/ci/new" answers 503 {"error":"support is closed"} and files nothing (unless a
  // scripted reply is queued).
  void refuseNew(bool on);
  // While on, "/ci/log" requests wait (unanswered) until it is turned off or the server stops;
  // the record is kept when the answer goes out.
  void holdLog(bool on);

  // Faults of an endpoint `path` ("/ci/poll"): pushFault queues `f` for the next request of
  // `path` only (queued faults are used in order); setFault uses `f` for every request of `path`
  // that finds none queued, until clearFaults(). A fault comes before the scripted replies.
  void pushFault(const std::string& path, Fault f);
  void setFault(const std::string& path, Fault f);
  void clearFaults();

  // Copies of the filed requests, oldest first; or the one with `code`.
  std::vector<Ticket> tickets() const;
  std::optional<Ticket> ticket(const std::string& code) const;

  // Every request to "/ci/..." so far, in arrival order; or only those of `path`.
  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests(const std::string& path) const;
  size_t count(const std::string& path) const { return requests(path).size(); }

  // Waits until `cond` holds (checked at once and after every change the server sees) or
  // `limit` passes; returns its last value. `cond` may call any method of this server.
  bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) const;

  // Blocks until the server stops (used by the program form).
  void wait();
  // Ends delays, stops listening and joins the server thread. Idempotent.
  void stop();

 private:
  void routes();
  // Keeps `seen` filled from `req`; returns its index in seen_.
  size_t record(const httplib::Request& req, SeenRequest& seen);
  void onNew(const httplib::Request& req, httplib::Response& res);
  void onPoll(const httplib::Request& req, httplib::Response& res);
  void onOut(const httplib::Request& req, httplib::Response& res);
  void onLog(const httplib::Request& req, httplib::Response& res);
  void onEnd(const httplib::Request& req, httplib::Response& res);
  void onConsoleState(httplib::Response& res);
  void onConsoleAction(const httplib::Request& req, httplib::Response& res);
  void forward(const httplib::Request& req, httplib::Response& res);
  // The ticket of code `c` and token `t`; null when none matches. Caller holds mu_.
  Ticket* findTicket(const std::string& c, const std::string& t);
  Ticket* findTicket(const std::string& c);
  // A code "NNN NNN" that no ticket has; caller holds mu_.
  std::string freshCode();
  std::string freshToken();
  std::string nextId();
  // Wakes waitFor; caller holds mu_.
  void changed();
  // Waits until `d` has passed or the server stops; false when it stops.
  bool pause(std::chrono::milliseconds d);
  // Plays the fault of `req`'s path, if there is one; true when it answered in place of the
  // endpoint (which must then leave `res` alone).
  bool playFault(const httplib::Request& req, httplib::Response& res);
  // Streams `f`'s body, repeats and tail.
  void streamFault(const Fault& f, httplib::Response& res);

  bool tls_ = false;
  std::string upstream_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changedCv_;
  uint64_t version_ = 0;  // counts changes, for waitFor
  bool stopping_ = false;
  bool refusing_ = false;
  bool holdingLog_ = false;
  uint64_t ids_ = 0;
  std::vector<SeenRequest> seen_;
  std::deque<NewReply> newReplies_;
  std::map<std::string, std::deque<PollReply>> pollReplies_;
  std::vector<Ticket> tickets_;
  std::map<std::string, std::deque<Fault>> queuedFaults_;
  std::map<std::string, Fault> standingFaults_;
};

}  // namespace supportserver
