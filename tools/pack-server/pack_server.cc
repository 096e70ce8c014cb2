#include "pack_server.h"

#include <httplib.h>

#include <algorithm>
#include <fstream>

namespace packserver {
namespace fs = std::filesystem;
namespace {

constexpr size_t kChunk = 256 * 1024;

// The file under `root` that `path` names, or nullopt when it leaves the folder or names no
// regular file.
std::optional<fs::path> fileUnder(const fs::path& root, const std::string& path) {
  fs::path rel = fs::path(path).relative_path();
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  fs::path full = root / rel;
  std::error_code ec;
  if (!fs::is_regular_file(full, ec)) return std::nullopt;
  return full;
}

}  // namespace

// The body of one answer: a file or a text, read from `offset` on.
struct Source {
  std::optional<std::string> text;
  std::ifstream file;
  size_t size = 0;

  size_t read(size_t at, char* buf, size_t n) {
    if (text) {
      if (at >= text->size()) return 0;
      n = std::min(n, text->size() - at);
      std::copy_n(text->data() + at, n, buf);
      return n;
    }
    file.clear();
    file.seekg(static_cast<std::streamoff>(at));
    file.read(buf, static_cast<std::streamsize>(n));
    return static_cast<size_t>(file.gcount());
  }
};

namespace {

// The body a request is answered with: the fault's text, or the file `path` names under `root`;
// null when there is no such file.
std::shared_ptr<Source> openSource(const fs::path& root, const std::string& path, const Fault& f) {
  auto src = std::make_shared<Source>();
  if (f.body) {
    src->text = f.body;
    src->size = f.body->size();
    return src;
  }
  auto file = fileUnder(root, path);
  if (!file) return nullptr;
  src->file.open(*file, std::ios::binary);
  std::error_code ec;
  src->size = static_cast<size_t>(fs::file_size(*file, ec));
  return src;
}

// The part of a body of `total` bytes.
struct Span {
  size_t offset = 0;
  size_t length = 0;
};

// The part one range ("bytes=N-", "bytes=N-M", "bytes=-N") asks for; nullopt when it starts past
// the end.
std::optional<Span> rangeOf(std::pair<ssize_t, ssize_t> range, size_t total) {
  auto [first, last] = range;
  if (first < 0) {  // "bytes=-N": the last N bytes
    size_t n = std::min(static_cast<size_t>(std::max<ssize_t>(last, 0)), total);
    return Span{total - n, n};
  }
  if (static_cast<size_t>(first) >= total) return std::nullopt;
  size_t end =
      (last < 0 || static_cast<size_t>(last) >= total) ? total - 1 : static_cast<size_t>(last);
  return Span{static_cast<size_t>(first), end - static_cast<size_t>(first) + 1};
}

}  // namespace

PackServer::PackServer(fs::path root, std::optional<TlsFiles> tls, int port)
    : root_(std::move(root)), tls_(tls.has_value()) {
  if (tls) {
    server_ =
        std::make_unique<httplib::SSLServer>(tls->cert.string().c_str(), tls->key.string().c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) return;
  server_->Get(".*",
               [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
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

PackServer::~PackServer() { stop(); }

std::string PackServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void PackServer::pushFault(const std::string& path, Fault f) {
  std::lock_guard lock(mu_);
  queued_[path].push_back(std::move(f));
}

void PackServer::setFault(const std::string& path, Fault f) {
  std::lock_guard lock(mu_);
  standing_[path] = std::move(f);
}

void PackServer::clearFaults() {
  std::lock_guard lock(mu_);
  queued_.clear();
  standing_.clear();
}

std::vector<SeenRequest> PackServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<SeenRequest> PackServer::requests(const std::string& path) const {
  std::vector<SeenRequest> out;
  std::lock_guard lock(mu_);
  for (const auto& r : seen_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void PackServer::wait() {
  if (thread_.joinable()) thread_.join();
}

void PackServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

Fault PackServer::takeFault(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto q = queued_.find(path); q != queued_.end() && !q->second.empty()) {
    Fault f = std::move(q->second.front());
    q->second.pop_front();
    return f;
  }
  if (auto s = standing_.find(path); s != standing_.end()) return s->second;
  return Fault{};
}

bool PackServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void PackServer::record(const httplib::Request& req) {
  SeenRequest seen;
  seen.path = req.path;
  if (size_t q = req.target.find('?'); q != std::string::npos) {
    seen.query = req.target.substr(q + 1);
  }
  seen.range = req.get_header_value("Range");
  seen.userAgent = req.get_header_value("User-Agent");
  std::lock_guard lock(mu_);
  seen_.push_back(seen);
}

bool PackServer::answerWithoutBody(const Fault& f, httplib::Response& res) {
  if (f.delay.count() > 0 && !pause(f.delay)) {
    res.status = 503;
    return true;
  }
  if (!f.redirect.empty()) {
    res.status = 302;
    res.set_header("Location", f.redirect);
    return true;
  }
  if (f.answer416) {
    res.status = 416;
    return true;
  }
  return false;
}

void PackServer::streamBody(httplib::Response& res, std::shared_ptr<Source> src, size_t offset,
                            size_t length, const Fault& f) {
  auto buf = std::make_shared<std::vector<char>>(kChunk);
  res.set_content_provider(
      length, "application/octet-stream",
      [this, src, buf, offset, f](size_t sent, size_t left, httplib::DataSink& sink) {
        size_t n = std::min(left, kChunk);
        if (f.stallAfter >= 0) {
          auto limit = static_cast<size_t>(f.stallAfter);
          if (sent >= limit) {
            pause(f.stallFor);
            return false;
          }
          n = std::min(n, limit - sent);
        }
        if (f.dropAfter >= 0) {
          auto limit = static_cast<size_t>(f.dropAfter);
          if (sent >= limit) return false;
          n = std::min(n, limit - sent);
        }
        size_t got = src->read(offset + sent, buf->data(), n);
        if (got == 0) return false;
        return sink.write(buf->data(), got);
      });
}

void PackServer::streamRepeat(httplib::Response& res, const Fault& f) {
  res.status = f.status != 0 ? f.status : 200;
  auto head = std::make_shared<std::string>(f.body.value_or(""));
  auto piece = std::make_shared<std::string>();
  while (!f.repeat->empty() && piece->size() < kChunk) *piece += *f.repeat;
  // Whether the server is stopping: an endless body must not keep stop() waiting.
  auto stopping = [this] {
    std::lock_guard lock(mu_);
    return stopping_;
  };
  // Writes the part of head-then-repeats that begins at `at`, at most `n` bytes.
  auto write = [head, piece, stopping](size_t at, size_t n, httplib::DataSink& sink) {
    if (stopping()) return false;
    if (at < head->size()) return sink.write(head->data() + at, std::min(n, head->size() - at));
    if (piece->empty()) return false;
    size_t from = (at - head->size()) % piece->size();
    return sink.write(piece->data() + from, std::min(n, piece->size() - from));
  };
  if (f.repeatBytes < 0) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [write](size_t at, httplib::DataSink& sink) { return write(at, kChunk, sink); });
    return;
  }
  res.set_content_provider(head->size() + static_cast<size_t>(f.repeatBytes),
                           "application/octet-stream",
                           [write](size_t at, size_t left, httplib::DataSink& sink) {
                             return write(at, std::min(left, kChunk), sink);
                           });
}

void PackServer::handle(const httplib::Request& req, httplib::Response& res) {
  record(req);
  // Ranges are answered here, so the library must not apply them a second time.
  httplib::Ranges asked = std::move(const_cast<httplib::Request&>(req).ranges);
  const_cast<httplib::Request&>(req).ranges.clear();

  Fault f = takeFault(req.path);
  if (answerWithoutBody(f, res)) return;
  if (f.repeat) {
    streamRepeat(res, f);
    return;
  }
  auto src = openSource(root_, req.path, f);
  if (!src) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }

  size_t total = src->size;
  Span span{0, total};
  int status = 200;
  if (!f.ignoreRange && asked.size() == 1) {
    auto part = rangeOf(asked.front(), total);
    if (!part) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(total));
      return;
    }
    span = *part;
    status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(span.offset) + "-" +
                                        std::to_string(span.offset + span.length - 1) + "/" +
                                        std::to_string(total));
  }
  if (f.status != 0) status = f.status;
  res.status = status;
  if (span.length == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  streamBody(res, src, span.offset, span.length, f);
}

}  // namespace packserver
