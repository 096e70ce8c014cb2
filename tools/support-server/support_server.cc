#include "support_server.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include "console_page.h"

namespace supportserver {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The most a fault's streamed body writes at once.
constexpr size_t kFaultPiece = 64 * 1024;

void answerJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void answerError(httplib::Response& res, int status, const std::string& why) {
  answerJson(res, status, json{{"error", why}});
}

void answerText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A string member of a JSON object, or "" when absent or not a string.
std::string str(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json commandJson(const Command& c) {
  return json{{"id", c.id}, {"type", c.type}, {"cmd", c.cmd}, {"text", c.text}};
}

json replyJson(const PollReply& r) {
  json cmds = json::array();
  for (const auto& c : r.cmds) cmds.push_back(commandJson(c));
  return json{{"st", r.st}, {"cmds", cmds}, {"msg", r.msg}, {"gone", r.gone}};
}

// The console may be used only from pages of its own origin on loopback.
bool consoleGuardPasses(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (host != "127.0.0.1" && host != "localhost") return false;
  if (req.method == "GET") return true;
  if (req.method != "POST") return false;
  std::string origin = req.get_header_value("Origin");
  if (origin.empty()) return true;
  for (const char* prefix :
       {"http://127.0.0.1:", "https://127.0.0.1:", "http://localhost:", "https://localhost:"}) {
    if (origin.starts_with(prefix)) return true;
  }
  return false;
}

json ticketJson(const Ticket& t, Clock::time_point now) {
  json lines = json::array();
  for (const auto& l : t.lines) {
    json j{{"text", l.text}, {"step", l.step}};
    if (l.pct) j["pct"] = *l.pct;
    lines.push_back(j);
  }
  json shells = json::array();
  for (const auto& s : t.shells) {
    shells.push_back(
        json{{"id", s.id}, {"cmd", s.cmd}, {"output", s.output ? json(*s.output) : json()}});
  }
  auto ago = [now](Clock::time_point at) -> int64_t {
    if (at == Clock::time_point{}) return -1;
    return std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
  };
  return json{{"code", t.code},
              {"st", t.st},
              {"gone", t.gone},
              {"fields", t.fields},
              {"polls", t.polls},
              {"filedAgo", ago(t.filed)},
              {"lastPollAgo", ago(t.lastPoll)},
              {"pending", t.pending.size()},
              {"lines", lines},
              {"shells", shells},
              {"messages", t.messages},
              {"ends", t.ends}};
}

}  // namespace

SupportServer::SupportServer(std::optional<TlsFiles> tls, int port, std::string upstream)
    : tls_(tls.has_value()), upstream_(std::move(upstream)) {
  if (tls) {
    server_ =
        std::make_unique<httplib::SSLServer>(tls->cert.string().c_str(), tls->key.string().c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) return;
  routes();
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SupportServer::~SupportServer() { stop(); }

std::string SupportServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void SupportServer::routes() {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  server_->set_pre_routing_handler([](Req req, Res res) {
    if (!req.path.starts_with("/console") || consoleGuardPasses(req)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    answerText(res, 403, "forbidden");
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->Post("/ci/new", [this](Req req, Res res) { onNew(req, res); });
  server_->Get("/ci/poll", [this](Req req, Res res) { onPoll(req, res); });
  server_->Post("/ci/out", [this](Req req, Res res) { onOut(req, res); });
  server_->Post("/ci/log", [this](Req req, Res res) { onLog(req, res); });
  server_->Post("/ci/end", [this](Req req, Res res) { onEnd(req, res); });
  server_->Get("/console", [](Req, Res res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(kConsolePage), "text/html; charset=utf-8");
  });
  server_->Get("/console/api/state", [this](Req, Res res) { onConsoleState(res); });
  server_->Post("/console/api/(go|msg|shell|cancel|expire)",
                [this](Req req, Res res) { onConsoleAction(req, res); });
  server_->Post("/console/api/refuse", [this](Req req, Res res) {
    refuseNew(req.get_param_value("on") == "1");
    answerText(res, 200, "ok");
  });
  // Anything else under /ci/ is recorded and refused, the way an unknown endpoint would be.
  auto unknown = [this](Req req, Res res) {
    SeenRequest seen;
    record(req, seen);
    answerError(res, 404, "no such endpoint");
  };
  server_->Get("/ci/.*", unknown);
  server_->Post("/ci/.*", unknown);
  server_->Get(".*", [this](Req req, Res res) { forward(req, res); });
}

size_t SupportServer::record(const httplib::Request& req, SeenRequest& seen) {
  seen.method = req.method;
  seen.path = req.path;
  if (size_t q = req.target.find('?'); q != std::string::npos) {
    seen.query = req.target.substr(q + 1);
  }
  for (const auto& [k, v] : req.params) seen.params[k] = v;
  seen.contentType = req.get_header_value("Content-Type");
  for (const auto& [name, value] : req.headers) {
    // The library adds the connection's addresses as headers of its own.
    std::string h = lower(name);
    if (h == "remote_addr" || h == "remote_port" || h == "local_addr" || h == "local_port") {
      continue;
    }
    seen.headers.insert(h);
  }
  seen.body = req.body;
  seen.json = json::parse(req.body, nullptr, false);
  if (seen.json.is_discarded()) seen.json = nullptr;
  seen.at = Clock::now();
  std::lock_guard lock(mu_);
  seen_.push_back(seen);
  changed();
  return seen_.size() - 1;
}

void SupportServer::onNew(const httplib::Request& req, httplib::Response& res) {
  SeenRequest seen;
  record(req, seen);
  if (playFault(req, res)) return;
  NewReply r;
  {
    std::lock_guard lock(mu_);
    if (!newReplies_.empty()) {
      r = std::move(newReplies_.front());
      newReplies_.pop_front();
    } else if (refusing_) {
      r.status = 503;
      r.body = json{{"error", "support is closed"}}.dump();
    }
  }
  if (r.delay.count() > 0 && !pause(r.delay)) {
    answerError(res, 503, "stopping");
    return;
  }
  if (r.body) {
    res.status = r.status;
    res.set_content(*r.body, "application/json");
    return;
  }
  if (!seen.json.is_object()) {
    answerError(res, 400, "bad request");
    return;
  }
  Ticket t;
  t.fields = seen.json;
  t.st = r.st;
  t.filed = Clock::now();
  {
    std::lock_guard lock(mu_);
    t.code = r.code.empty() ? freshCode() : r.code;
    t.token = r.token.empty() ? freshToken() : r.token;
    tickets_.push_back(t);
    changed();
  }
  answerJson(res, r.status, json{{"c", t.code}, {"t", t.token}, {"st", t.st}});
}

void SupportServer::onPoll(const httplib::Request& req, httplib::Response& res) {
  SeenRequest seen;
  size_t at = record(req, seen);
  if (playFault(req, res)) return;
  std::string code = req.get_param_value("c");
  std::optional<PollReply> scripted;
  json derived;
  {
    std::lock_guard lock(mu_);
    Ticket* t = findTicket(code, req.get_param_value("t"));
    if (t == nullptr) {
      answerError(res, 404, "unknown request");
      return;
    }
    ++t->polls;
    t->lastPoll = Clock::now();
    for (const std::string& key : {code, std::string()}) {
      auto q = pollReplies_.find(key);
      if (q == pollReplies_.end() || q->second.empty()) continue;
      scripted = std::move(q->second.front());
      q->second.pop_front();
      break;
    }
    if (!scripted) {
      PollReply r{t->st, std::move(t->pending), "", t->gone};
      t->pending.clear();
      derived = replyJson(r);
    }
    changed();
  }
  if (!scripted) {
    answerJson(res, 200, derived);
  } else if (scripted->delay.count() > 0 && !pause(scripted->delay)) {
    answerError(res, 503, "stopping");
  } else {
    res.status = scripted->status;
    res.set_content(scripted->body ? *scripted->body : replyJson(*scripted).dump(),
                    "application/json");
  }
  std::lock_guard lock(mu_);
  seen_[at].answer = res.body;
  changed();
}

void SupportServer::onOut(const httplib::Request& req, httplib::Response& res) {
  SeenRequest seen;
  record(req, seen);
  if (playFault(req, res)) return;
  std::lock_guard lock(mu_);
  Ticket* t = findTicket(str(seen.json, "c"), str(seen.json, "t"));
  if (t == nullptr) {
    answerError(res, 404, "unknown request");
    return;
  }
  std::string id = str(seen.json, "id");
  auto run = std::find_if(t->shells.begin(), t->shells.end(),
                          [&](const ShellRun& s) { return s.id == id; });
  if (run == t->shells.end()) run = t->shells.insert(t->shells.end(), ShellRun{id, "", {}});
  run->output = str(seen.json, "text");
  changed();
  answerJson(res, 200, json::object());
}

void SupportServer::onLog(const httplib::Request& req, httplib::Response& res) {
  SeenRequest seen;
  record(req, seen);
  if (playFault(req, res)) return;
  std::unique_lock lock(mu_);
  changedCv_.wait(lock, [this] { return !holdingLog_ || stopping_; });
  Ticket* t = findTicket(str(seen.json, "c"), str(seen.json, "t"));
  if (t == nullptr) {
    answerError(res, 404, "unknown request");
    return;
  }
  ProgressLine line{str(seen.json, "text"), str(seen.json, "step"), std::nullopt};
  if (auto pct = seen.json.find("pct"); pct != seen.json.end() && pct->is_number_integer()) {
    line.pct = pct->get<int64_t>();
  }
  t->lines.push_back(std::move(line));
  if (t->st == "go") t->st = "run";
  changed();
  answerJson(res, 200, json::object());
}

void SupportServer::onEnd(const httplib::Request& req, httplib::Response& res) {
  SeenRequest seen;
  record(req, seen);
  if (playFault(req, res)) return;
  std::lock_guard lock(mu_);
  Ticket* t = findTicket(str(seen.json, "c"), str(seen.json, "t"));
  if (t == nullptr) {
    answerError(res, 404, "unknown request");
    return;
  }
  t->ends.push_back(seen.json);
  auto ok = seen.json.find("ok");
  if (ok != seen.json.end() && ok->is_boolean() && ok->get<bool>()) {
    t->st = "done";
  } else {
    t->st = str(seen.json, "err").starts_with("cancel") ? "cancel" : "fail";
  }
  changed();
  answerJson(res, 200, json::object());
}

void SupportServer::onConsoleState(httplib::Response& res) {
  json list = json::array();
  auto now = Clock::now();
  bool refusing = false;
  {
    std::lock_guard lock(mu_);
    for (auto t = tickets_.rbegin(); t != tickets_.rend(); ++t) list.push_back(ticketJson(*t, now));
    refusing = refusing_;
  }
  res.set_header("Cache-Control", "no-store");
  answerJson(res, 200, json{{"tickets", list}, {"refusing", refusing}});
}

void SupportServer::onConsoleAction(const httplib::Request& req, httplib::Response& res) {
  std::string code = req.get_param_value("c");
  std::string act = req.matches[1];
  bool found = false;
  if (act == "go") found = go(code);
  if (act == "msg") found = message(code, req.get_param_value("text"));
  if (act == "cancel") found = cancel(code);
  if (act == "expire") found = expire(code);
  if (act == "shell") found = shell(code, req.get_param_value("cmd")).has_value();
  if (!found) {
    answerText(res, 404, "no such request");
    return;
  }
  answerText(res, 200, "ok");
}

void SupportServer::forward(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/" && upstream_.empty()) {
    res.set_redirect("/console");
    return;
  }
  if (upstream_.empty()) {
    answerText(res, 404, "not found");
    return;
  }
  // Ranges are answered by the release server, so the library must not apply them again.
  const_cast<httplib::Request&>(req).ranges.clear();
  httplib::Client cli(upstream_);
  cli.set_connection_timeout(std::chrono::seconds(5));
  cli.set_read_timeout(std::chrono::seconds(60));
  httplib::Headers headers;
  if (req.has_header("Range")) headers.emplace("Range", req.get_header_value("Range"));
  auto up = cli.Get(req.target.c_str(), headers);
  if (!up) {
    answerText(res, 502, "release server: " + httplib::to_string(up.error()));
    return;
  }
  res.status = up->status;
  for (const char* h : {"Content-Range", "Location"}) {
    if (up->has_header(h)) res.set_header(h, up->get_header_value(h));
  }
  std::string type = up->get_header_value("Content-Type");
  res.set_content(up->body, type.empty() ? "application/octet-stream" : type.c_str());
}

void SupportServer::pushNewReply(NewReply r) {
  std::lock_guard lock(mu_);
  newReplies_.push_back(std::move(r));
}

void SupportServer::pushPollReply(PollReply r, const std::string& code) {
  std::lock_guard lock(mu_);
  pollReplies_[code].push_back(std::move(r));
}

size_t SupportServer::queuedPollReplies(const std::string& code) const {
  std::lock_guard lock(mu_);
  auto q = pollReplies_.find(code);
  return q == pollReplies_.end() ? 0 : q->second.size();
}

bool SupportServer::go(const std::string& code) {
  std::lock_guard lock(mu_);
  Ticket* t = findTicket(code);
  if (t == nullptr) return false;
  t->pending.push_back(Command{nextId(), "go", "", ""});
  t->st = "go";
  changed();
  return true;
}

bool SupportServer::message(const std::string& code, const std::string& text) {
  std::lock_guard lock(mu_);
  Ticket* t = findTicket(code);
  if (t == nullptr) return false;
  t->pending.push_back(Command{nextId(), "msg", "", text});
  t->messages.push_back(text);
  changed();
  return true;
}

bool SupportServer::cancel(const std::string& code) {
  std::lock_guard lock(mu_);
  Ticket* t = findTicket(code);
  if (t == nullptr) return false;
  t->pending.push_back(Command{nextId(), "cancel", "", ""});
  t->st = "cancel";
  changed();
  return true;
}

bool SupportServer::expire(const std::string& code) {
  std::lock_guard lock(mu_);
  Ticket* t = findTicket(code);
  if (t == nullptr) return false;
  t->gone = true;
  changed();
  return true;
}

std::optional<std::string> SupportServer::shell(const std::string& code, const std::string& cmd) {
  std::lock_guard lock(mu_);
  Ticket* t = findTicket(code);
  if (t == nullptr) return std::nullopt;
  std::string id = nextId();
  t->pending.push_back(Command{id, "shell", cmd, ""});
  t->shells.push_back(ShellRun{id, cmd, std::nullopt});
  changed();
  return id;
}

void SupportServer::pushFault(const std::string& path, Fault f) {
  std::lock_guard lock(mu_);
  queuedFaults_[path].push_back(std::move(f));
}

void SupportServer::setFault(const std::string& path, Fault f) {
  std::lock_guard lock(mu_);
  standingFaults_[path] = std::move(f);
}

void SupportServer::clearFaults() {
  std::lock_guard lock(mu_);
  queuedFaults_.clear();
  standingFaults_.clear();
}

bool SupportServer::playFault(const httplib::Request& req, httplib::Response& res) {
  std::optional<Fault> f;
  {
    std::lock_guard lock(mu_);
    if (auto q = queuedFaults_.find(req.path); q != queuedFaults_.end() && !q->second.empty()) {
      f = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto st = standingFaults_.find(req.path); st != standingFaults_.end()) {
      f = st->second;
    }
  }
  if (!f) return false;
  if (f->delay.count() > 0 && !pause(f->delay)) {
    answerError(res, 503, "stopping");
    return true;
  }
  if (!f->answers()) return false;
  if (!f->redirect.empty()) {
    res.status = f->status;
    res.set_header("Location", f->redirect);
    return true;
  }
  streamFault(*f, res);
  return true;
}

void SupportServer::streamFault(const Fault& f, httplib::Response& res) {
  res.status = f.status;
  const std::string head = f.body.value_or("");
  if (!f.repeat) {
    res.set_content(head + f.tail, "application/json");
    return;
  }
  // The body, one piece of whole repeats, and the tail.
  auto parts = std::make_shared<std::array<std::string, 3>>();
  (*parts)[0] = head;
  while (!f.repeat->empty() && (*parts)[1].size() < kFaultPiece) (*parts)[1] += *f.repeat;
  (*parts)[2] = f.tail;
  // The repeats end after `repeats` bytes, or never.
  const size_t repeats = f.repeatBytes < 0 ? SIZE_MAX : static_cast<size_t>(f.repeatBytes);
  // Writes the part of head, repeats and tail that begins at `at`, at most `n` bytes.
  auto write = [this, parts, repeats](size_t at, size_t n, httplib::DataSink& sink) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;  // an endless body must not keep stop() waiting
    }
    const auto& [first, piece, last] = *parts;
    if (at < first.size()) return sink.write(first.data() + at, std::min(n, first.size() - at));
    at -= first.size();
    if (at < repeats) {
      if (piece.empty()) return false;
      size_t from = at % piece.size();
      return sink.write(piece.data() + from, std::min({n, piece.size() - from, repeats - at}));
    }
    at -= repeats;
    return at < last.size() && sink.write(last.data() + at, std::min(n, last.size() - at));
  };
  if (f.repeatBytes < 0) {
    res.set_chunked_content_provider(
        "application/json",
        [write](size_t at, httplib::DataSink& sink) { return write(at, kFaultPiece, sink); });
    return;
  }
  res.set_content_provider(head.size() + repeats + f.tail.size(), "application/json",
                           [write](size_t at, size_t left, httplib::DataSink& sink) {
                             return write(at, std::min(left, kFaultPiece), sink);
                           });
}

void SupportServer::holdLog(bool on) {
  std::lock_guard lock(mu_);
  holdingLog_ = on;
  changed();
}

void SupportServer::refuseNew(bool on) {
  std::lock_guard lock(mu_);
  refusing_ = on;
  changed();
}

std::vector<Ticket> SupportServer::tickets() const {
  std::lock_guard lock(mu_);
  return tickets_;
}

std::optional<Ticket> SupportServer::ticket(const std::string& code) const {
  std::lock_guard lock(mu_);
  for (const auto& t : tickets_) {
    if (t.code == code) return t;
  }
  return std::nullopt;
}

std::vector<SeenRequest> SupportServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<SeenRequest> SupportServer::requests(const std::string& path) const {
  std::vector<SeenRequest> out;
  std::lock_guard lock(mu_);
  for (const auto& r : seen_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool SupportServer::waitFor(const std::function<bool()>& cond,
                            std::chrono::milliseconds limit) const {
  auto end = Clock::now() + limit;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(mu_);
      seen = version_;
    }
    if (cond()) return true;
    std::unique_lock lock(mu_);
    // Conditions may also depend on things outside the server, so look again now and then.
    auto until = std::min(end, Clock::now() + std::chrono::milliseconds(50));
    changedCv_.wait_until(lock, until, [&] { return version_ != seen || stopping_; });
    if (Clock::now() >= end) {
      lock.unlock();
      return cond();
    }
  }
}

void SupportServer::wait() {
  if (thread_.joinable()) thread_.join();
}

void SupportServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changedCv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

Ticket* SupportServer::findTicket(const std::string& c, const std::string& t) {
  Ticket* found = findTicket(c);
  return found != nullptr && found->token == t ? found : nullptr;
}

Ticket* SupportServer::findTicket(const std::string& c) {
  for (auto& t : tickets_) {
    if (t.code == c) return &t;
  }
  return nullptr;
}

std::string SupportServer::freshCode() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> digits(0, 999999);
  for (;;) {
    int n = digits(rng);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03d %03d", n / 1000, n % 1000);
    if (findTicket(buf) == nullptr) return buf;
  }
}

std::string SupportServer::freshToken() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

std::string SupportServer::nextId() { return "k" + std::to_string(++ids_); }

void SupportServer::changed() {
  ++version_;
  changedCv_.notify_all();
}

bool SupportServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !changedCv_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace supportserver
