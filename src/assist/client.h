// The support server's client: the messages of the assisted upgrade and the two exchanges that
// carry them, ciPost (every POST, with failover over the server base URLs) and ciPoll (the
// request's poll, on the first base URL only).
//
// HTTP rules are those of the release pack's client (pack/http.h): the system's trust store, no
// redirect from https to http. Bodies are compact JSON; every POST carries Content-Type
// "application/json" and no other header of the program's own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/coded.h"
#include "base/error.h"
#include "speakers/vocabulary.h"

namespace tolvex {

// The type of a command in a poll reply.
enum class CommandType : uint8_t {
  none,    // "": no type given
  go,      // start the install
  msg,     // show a message to the user
  shell,   // run a shell command on the speaker
  cancel,  // cancel the request or its install
  other,   // any other type: ignored
};
inline constexpr std::array<std::string_view, 5> kCommandTypeTexts = {"", "go", "msg", "shell",
                                                                      "cancel"};
static_assert(kCommandTypeTexts.size() == static_cast<size_t>(CommandType::other));
constexpr std::span<const std::string_view> textsOf(CommandType) { return kCommandTypeTexts; }

// One command of a poll reply (`ciCmd`).
struct ciCmd {
  std::string ID;           // "id": echoed in "/ci/out"
  Coded<CommandType> Type;  // "type"
  std::string Cmd;          // "cmd": the command line of a "shell" command
  std::string Text;         // "text": the message of a "msg" command
};

// The reply to "/ci/new".
struct NewReply {
  std::string c;           // the support code; empty counts as a failed request
  std::string t;           // the token
  Coded<SupportState> st;  // the request's first state, as the server put it
};

// The reply to "/ci/poll".
struct PollReply {
  Coded<SupportState> st;
  std::vector<ciCmd> cmds;
  std::string msg;
  bool gone = false;
};

// The most of a reply's body that is read, successful or not: a filing or poll answer needs a
// few KiB. A reply that goes on past it counts as no answer.
inline constexpr size_t kMaxReplyBytes = 64 * 1024;
// The longest support code or token a filing answer may give: both are sent back with every
// message, and the code is shown on the page.
inline constexpr size_t kMaxCodeBytes = 256;
// What the page shows of a reply is cut to these on a UTF-8 character boundary: the request's
// state ("st"), and the staff's message (the poll's "msg" and a "msg" command's "text").
inline constexpr size_t kMaxStateBytes = 256;
inline constexpr size_t kMaxMessageBytes = 512;

// Decoders of the replies: unknown keys are ignored, missing keys and nulls leave fields empty,
// and a value of the wrong JSON type (or a body that is not one JSON object) is an error whose
// message is the decoder's text. Only the first JSON value of the body is read. States and
// messages are cut as said above. A filing answer whose code or token cannot be used, being
// longer than kMaxCodeBytes or holding a control character (U+0000 to U+001F, U+007F), is an
// error too ("reply.c: longer than 256 bytes", "reply.t: holds a control character").
Result<NewReply> decodeNewReply(std::string_view body);
Result<PollReply> decodePollReply(std::string_view body);

// Where and how the client talks to the support server. Set before any task starts.
struct CiServer {
  // The server base URLs, tried in order by ciPost; polls use the first only.
  std::vector<std::string> bases;
  // Limit on the whole of each exchange (connection, request, headers, body).
  std::chrono::milliseconds limit{std::chrono::seconds(15)};
};

// Decodes a successful reply's body into the caller's target; its error is ciPost's result.
using ReplyTarget = std::function<Status(std::string_view body)>;

// POSTs `body` (encoded once as compact JSON) to base + `path` for each base URL in order, each
// try limited to server.limit, and stops at the first base URL that answers, whatever its
// status. An answer whose body goes on past kMaxReplyBytes (read for `reply`, or for the error
// text) is no answer: the next base URL is tried, and its error, when it is the last, is "reply
// larger than 65536 bytes". Errors: the transport error of the last try when none answered; for
// a status of 400 or more, the body's "error" string (empty when the body is not a JSON object
// holding one) and the reason phrase each cut to kMaxStateBytes, then the string, a blank and
// the status line ("404 Not Found", code and reason phrase as received), trimmed; the decoding
// error of `reply` for a successful answer. Without `reply` a successful answer's body is not
// read: the exchange ends with its head. A stop request ends a try in flight with the error
// "stopped". Any thread; shares nothing.
Status ciPost(const CiServer& server, std::string_view path, const nlohmann::json& body,
              const ReplyTarget& reply = {}, std::stop_token stop = {});

// GETs base + "/ci/poll?c=" + code + "&t=" + token on the first base URL only, code and token
// query-escaped, limited to server.limit. The HTTP status is not looked at. Returns the decoded
// reply; an error when no response arrived, the body went on past kMaxReplyBytes ("reply larger
// than 65536 bytes") or did not decode (the caller skips them all alike). Any thread.
Result<PollReply> ciPoll(const CiServer& server, std::string_view code, std::string_view token,
                         std::stop_token stop = {});

// `text` query-escaped: every byte but ASCII letters, digits and "-._~" as %XX.
std::string queryEscape(std::string_view text);

// Compact JSON of `body`; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string encodeBody(const nlohmann::json& body);

}  // namespace tolvex
