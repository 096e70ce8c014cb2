#include "pack/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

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

// The four bytes of a dotted IPv4 address ("127.0.0.1"); nullopt for anything else.
std::optional<std::array<uint8_t, 4>> ipv4Of(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    size_t end = i + 1 < out.size() ? s.find('.') : s.size();
    if (end == std::string_view::npos || end == 0 || end > 3) return std::nullopt;
    unsigned v = 0;
    auto [at, ec] = std::from_chars(s.data(), s.data() + end, v);
    if (ec != std::errc{} || at != s.data() + end || v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s.remove_prefix(i + 1 < out.size() ? end + 1 : end);
  }
  return out;
}

using Groups = std::vector<uint16_t>;

// Appends the 16-bit groups of `s` ("1:2:ab", or "" for none) to `out`; when `lastMayBeIpv4`, the
// last may be a dotted IPv4 address, which counts as two groups. False when `s` is not such a
// list.
bool readGroups(std::string_view s, Groups& out, bool lastMayBeIpv4) {
  if (s.empty()) return true;
  for (;;) {
    size_t colon = s.find(':');
    std::string_view g = s.substr(0, colon);
    if (colon == std::string_view::npos && lastMayBeIpv4 && g.find('.') != std::string_view::npos) {
      auto v4 = ipv4Of(g);
      if (!v4) return false;
      out.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      out.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    if (g.empty() || g.size() > 4) return false;
    unsigned v = 0;
    auto [at, ec] = std::from_chars(g.data(), g.data() + g.size(), v, 16);
    if (ec != std::errc{} || at != g.data() + g.size()) return false;
    out.push_back(static_cast<uint16_t>(v));
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon + 1);
  }
}

// The eight groups of an IPv6 address in any of its text forms ("::1", "::ffff:127.0.0.1",
// "0:0:0:0:0:0:0:1", with or without a "%zone"); nullopt for anything else.
std::optional<Groups> ipv6Of(std::string_view s) {
  s = s.substr(0, s.find('%'));
  Groups head, tail;
  size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!readGroups(s, head, true) || head.size() != 8) return std::nullopt;
    return head;
  }
  if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
  if (!readGroups(s.substr(0, gap), head, false) || !readGroups(s.substr(gap + 2), tail, true)) {
    return std::nullopt;
  }
  if (head.size() + tail.size() > 7) return std::nullopt;
  head.resize(8 - tail.size(), 0);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

bool ownIpv4(uint8_t first) { return first == 127 || first == 0; }

// The address and port a request of the exchange was sent to.
struct Peer {
  std::string ip;
  int port = 0;
  bool operator==(const Peer&) const = default;
};

// A URL's host, lower-cased, as libcurl reads it (an IPv4 address in its dotted form whatever
// form it was written in, an IPv6 one in brackets), and its port (the scheme's when none is
// given).
struct Origin {
  std::string scheme;  // lower case
  std::string host;
  long port = 0;
};

std::string lowerCase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The part `what` of the URL `u`, or nullopt. `flags` as curl_url_get takes them.
std::optional<std::string> urlPart(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, what, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// The origin of `location` read against `base` (a redirect's Location, relative or not, as
// libcurl follows it); nullopt when libcurl cannot read it (it then does not follow it either).
std::optional<Origin> originOf(const char* base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const unsigned flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  if (base != nullptr && curl_url_set(u.get(), CURLUPART_URL, base, flags) != CURLUE_OK) {
    return std::nullopt;
  }
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  auto host = urlPart(u.get(), CURLUPART_HOST);
  auto port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{lowerCase(*scheme), lowerCase(*host), std::strtol(port->c_str(), nullptr, 10)};
}

// Whether a URL's host (lower-cased, an IPv6 address in brackets) names this computer without a
// name look-up: a loopback or unspecified address, "localhost" or a name under it (libcurl takes
// those for loopback itself).
bool namesThisComputer(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) {
    return isOwnMachineAddress(host.substr(1, host.size() - 2));
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  return isOwnMachineAddress(host) || host == "localhost" || host.ends_with(".localhost");
}

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
  const HttpGet& request;
  CURL* easy = nullptr;
  // The origin of the request's URL: a redirect whose URL names this computer must go back to it.
  std::optional<Origin> origin{};
  // Where the exchange's first request went; a redirect may reach this computer only there.
  std::optional<Peer> first{};
  std::string refused{};  // why a redirect was not followed, when one was not
  std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
  // Of the response whose header lines are being read.
  int status = 0;
  std::string reason{};
  bool hasLocation = false;
  std::string location{};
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

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whether the redirect of the response just read may be followed as far as its URL tells; sets
// x.refused when not.
bool redirectAllowed(Exchange& x) {
  char* current = nullptr;
  curl_easy_getinfo(x.easy, CURLINFO_EFFECTIVE_URL, &current);
  std::optional<Origin> target = originOf(current, x.location);
  if (!target || !namesThisComputer(target->host)) return true;
  if (x.origin && target->host == x.origin->host && target->port == x.origin->port) return true;
  // From https only to https: curl refuses any other redirect itself, with its own error.
  if (x.origin && x.origin->scheme == "https" && target->scheme != "https") return true;
  x.refused = fmt::format("redirect to this computer refused ({}:{})", target->host, target->port);
  return false;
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
    x.location = std::string(trimmed(line.substr(std::strlen("location:"))));
    return len;
  }
  if (line != "\r\n" && line != "\n") return len;
  if (x.status < 200) return len;  // interim answer
  if (x.status >= 300 && x.status < 400 && x.hasLocation) {
    // curl follows it, unless its URL names this computer and not where the request began:
    // refused before any connection is made (through a proxy too, where the connected address
    // is the proxy's).
    return redirectAllowed(x) ? len : 0;
  }
  x.responded = true;
  x.finalStatus = x.status;
  x.finalReason = x.reason;
  if (x.request.onHead && !x.request.onHead(x.status)) return 0;
  return len;
}

// Called on every request of the exchange (the first and each redirect's) once its connection
// is up, before anything is sent on it.
int onRequest(void* user, char* peerIp, char* /*localIp*/, int peerPort, int /*localPort*/) {
  auto& x = *static_cast<Exchange*>(user);
  Peer peer{peerIp != nullptr ? peerIp : "", peerPort};
  if (!x.first) {
    x.first = peer;
    return CURL_PREREQFUNC_OK;
  }
  if (peer == *x.first || !isOwnMachineAddress(peer.ip)) return CURL_PREREQFUNC_OK;
  bool v6 = peer.ip.find(':') != std::string::npos;
  x.refused = fmt::format("redirect to this computer refused ({}{}{}:{})", v6 ? "[" : "", peer.ip,
                          v6 ? "]" : "", peer.port);
  return CURL_PREREQFUNC_ABORT;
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

bool isOwnMachineAddress(std::string_view ip) {
  if (auto v4 = ipv4Of(ip)) return ownIpv4((*v4)[0]);
  auto g = ipv6Of(ip);
  if (!g) return false;
  bool zeros = std::all_of(g->begin(), g->begin() + 5, [](uint16_t v) { return v == 0; });
  if (zeros && (*g)[5] == 0xffff) return ownIpv4(static_cast<uint8_t>((*g)[6] >> 8));
  return zeros && (*g)[5] == 0 && (*g)[6] == 0 && ((*g)[7] == 0 || (*g)[7] == 1);
}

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
  CURL* e = easy.get();
  Exchange x{r, e, originOf(nullptr, r.url)};
  char errbuf[CURL_ERROR_SIZE] = {};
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
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onRequest);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &x);

  curl_multi_add_handle(multi.get(), e);
  out.error = drive(multi.get(), x, errbuf);
  if (!x.refused.empty()) out.error = x.refused;
  curl_multi_remove_handle(multi.get(), e);
  out.responded = x.responded;
  out.status = x.finalStatus;
  out.reason = x.finalReason;
  return out;
}

}  // namespace tolvex::pack
