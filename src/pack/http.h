// The program's HTTP client: one GET (or POST) over libcurl, with the body streamed to the caller.
//
// Used by the manifest fetch, the download cache and the support-server client. Every exchange:
// - accepts only http and https URLs;
// - follows redirects, at most 10, and only to https when the request began on https (a
//   manifest or package fetched over TLS is never handed to a plain-text origin); a request that
//   began on http may be redirected to http or https;
// - never lets a redirect reach this computer unless the request began there, at the same place:
//   a server cannot send the program's own requests on to the local page's API or another local
//   service. A redirect whose URL names this computer (a host for which isOwnMachineAddress
//   holds, in any form libcurl reads, "localhost" or a name under it) is refused before any
//   connection is made unless its host and port are those of the request's URL; this holds
//   through an HTTP proxy too, where the connected address is the proxy's. And a redirect whose
//   connection reaches this computer (a name that resolves there) is refused before a request is
//   sent unless it is the same address and port the exchange's first request went to. Either ends
//   the exchange as no response (HttpOutcome::responded false) with the error "redirect to this
//   computer refused (<host or address>:<port>)";
// - verifies TLS certificates and host names against the system's trust store, or against the
//   PEM bundle named by the CURL_CA_BUNDLE environment variable when it is set;
// - uses the proxy settings of the environment as libcurl does.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop.h"

namespace tolvex::pack {

// Largest piece handed to HttpGet::onBody.
inline constexpr size_t kBodyPiece = 65536;

struct HttpGet {
  std::string url;
  std::vector<std::string> headers;  // extra request headers, each "Name: value"
  std::string userAgent;             // sent when not empty; no User-Agent header otherwise
  // When set, the request is a POST of these bytes (name their type in `headers`), not a GET.
  std::optional<std::string> postBody;
  // Limit on the whole exchange (connection, request, headers, body); zero means none.
  std::chrono::milliseconds totalLimit{0};
  // Longest time without receiving a single byte, from the start of the request to the end of
  // the body; zero means none. When it runs out the exchange ends with an error.
  std::chrono::milliseconds idleLimit{0};
  // Ends the exchange early with the error "stopped" when stop is requested (seen within
  // kStopCheck).
  StopSignal stop;
  // Called once, when the headers of the final response (after any redirects) are complete,
  // with its status code. Returning false ends the exchange; its error is then not meaningful.
  std::function<bool(int status)> onHead;
  // Called with each piece of the final response's body, at most kBodyPiece bytes each, in
  // order, on the calling thread. Returning false ends the exchange.
  std::function<bool(std::string_view piece)> onBody;
};

struct HttpOutcome {
  bool responded = false;  // the final response's headers arrived (onHead was called)
  int status = 0;          // its status code when responded
  std::string reason;      // its reason phrase as received (may be empty), without the line end
  std::string error;       // empty when the whole body arrived; else the client's error text
};

// Runs one GET on the calling thread and returns when it has ended, whichever way. Never
// throws. Safe to call from many threads at once; libcurl is initialised once per process on
// first use.
HttpOutcome httpGet(const HttpGet& request);

// "60s" for whole seconds, "250ms" otherwise; used in error texts about time limits.
std::string durationText(std::chrono::milliseconds d);

// Whether `ip`, an IPv4 or IPv6 address as text (as libcurl reports the address it connected
// to), reaches this computer itself: 127.0.0.0/8 and 0.0.0.0/8 (a connection to 0.0.0.0 goes to
// the local host), ::1 and ::, and each of those in IPv4-mapped form (::ffff:127.0.0.1). False
// for any other address and for text that is no address.
bool isOwnMachineAddress(std::string_view ip);

}  // namespace tolvex::pack
