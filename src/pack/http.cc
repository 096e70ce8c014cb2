#include "pack/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/stop.h"
#include "platform/system.h"

namespace tolvex::pack {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
    return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
  });
}

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
  const HttpGet& request;
  std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
  // Of the response whose header lines are being read.
  int status = 0;
  std::string reason{};
  bool hasLocation = false;
  // Of the final response.
  bool responded = false;
  int finalStatus = 0;
  std::string finalReason{};
};

// Parses "HTTP/1.1 200 OK" or "HTTP/2 404 "; 0 when the line is not a status line.
int statusOf(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// The reason phrase of a status line: what follows the code and its blank, without the line end.
std::string reasonOf(std::string_view line) {
  size_t at = line.find(' ') + 4;
  if (at >= line.size() || line[at] != ' ') return {};
  line.remove_prefix(at + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

// Called once per header line, the status line and the closing blank line included, for every
// response curl reads (interim 1xx answers and redirects too).
size_t onHeader(char* data, size_t one, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  size_t len = one * n;
  x.lastByte = std::chrono::steady_clock::now();
  if (x.responded) return len;  // trailers
  std::string_view line(data, len);
  if (int code = statusOf(line); code != 0) {
    x.status = code;
    x.reason = reasonOf(line);
    x.hasLocation = false;
    return len;
  }
  if (startsWithNoCase(line, "location:")) {
    x.hasLocation = true;
    return len;
  }
  if (line != "\r\n" && line != "\n") return len;
  if (x.status < 200) return len;                                      // interim answer
  if (x.status >= 300 && x.status < 400 && x.hasLocation) return len;  // curl follows it
  x.responded = true;
  x.finalStatus = x.status;
  x.finalReason = x.reason;
  if (x.request.onHead && !x.request.onHead(x.status)) return 0;
  return len;
}

size_t onWrite(char* data, size_t one, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  size_t len = one * n;
  x.lastByte = std::chrono::steady_clock::now();
  if (!x.request.onBody) return len;
  for (size_t at = 0; at < len; at += kBodyPiece) {
    size_t piece = std::min(kBodyPiece, len - at);
    if (!x.request.onBody(std::string_view(data + at, piece))) return 0;
  }
  return len;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Drives the transfer until it ends, is stopped or stays idle too long. Returns the error text
// of the exchange, empty when it completed. The stop signal is asked between waits of at most
// kStopCheck, and no more often than that: its condition may take a lock, and a fast transfer
// turns this loop thousands of times a second.
std::string drive(CURLM* multi, Exchange& x, const char* errbuf) {
  const HttpGet& r = x.request;
  auto nextStopCheck = std::chrono::steady_clock::now();
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return curl_multi_strerror(mc);
    if (running == 0) break;
    if (auto now = std::chrono::steady_clock::now(); now >= nextStopCheck) {
      if (r.stop.requested()) return "stopped";
      nextStopCheck = now + kStopCheck;
    }
    auto waitMs = static_cast<int>(kStopCheck.count());
    if (r.idleLimit.count() > 0) {
      auto idle = std::chrono::steady_clock::now() - x.lastByte;
      if (idle >= r.idleLimit) return "no data for " + durationText(r.idleLimit);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(r.idleLimit - idle);
      waitMs = static_cast<int>(std::min<int64_t>(waitMs, left.count()));
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURLcode rc = msg->data.result;
    if (rc == CURLE_OK) return {};
    if (errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(rc);
  }
  return "transfer ended without a result";
}

}  // namespace

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

HttpOutcome httpGet(const HttpGet& r) {
  globalInit();
  HttpOutcome out;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    out.error = "cannot start an HTTP client";
    return out;
  }
  Exchange x{r};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
                   startsWithNoCase(r.url, "https:") ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (auto bundle = platform::getEnv("CURL_CA_BUNDLE"); bundle && !bundle->empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, bundle->c_str());
  }
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // curl's largest receive buffer: fewer system calls per byte. onWrite hands the body on in
  // pieces of at most kBodyPiece whatever curl delivers.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
  if (!r.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, r.userAgent.c_str());
  if (r.postBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.postBody->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.postBody->size()));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : r.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (grown == nullptr) {
      out.error = "cannot build the request headers";
      return out;
    }
    headers.release();
    headers.reset(grown);
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (r.totalLimit.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.totalLimit.count()));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);

  curl_multi_add_handle(multi.get(), e);
  out.error = drive(multi.get(), x, errbuf);
  curl_multi_remove_handle(multi.get(), e);
  out.responded = x.responded;
  out.status = x.finalStatus;
  out.reason = x.finalReason;
  return out;
}

}  // namespace tolvex::pack
