// The support server's replies as a server could send them: the reply to "/ci/new" and the
// reply to a poll. A reply that decodes keeps its texts within their bounds, a code and token
// without control characters, and says the same once written back as plain JSON; one that does
// not has a message to show.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "assist/client.h"
#include "check.h"

namespace tolvex::fuzzing {
namespace {

using nlohmann::json;

std::string encode(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::strict); }

// Whether every text is UTF-8, so that it can be written back as JSON.
bool writable(const json& j) {
  try {
    (void)encode(j);
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Whether a code or token holds no control character.
bool usable(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

void checkNew(std::string_view body) {
  auto r = decodeNewReply(body);
  if (!r) {
    FUZZ_CHECK(!r.error().message.empty());
    return;
  }
  FUZZ_CHECK(r->c.size() <= kMaxCodeBytes && r->t.size() <= kMaxCodeBytes);
  FUZZ_CHECK(usable(r->c) && usable(r->t));
  FUZZ_CHECK(r->st.text().size() <= kMaxStateBytes);
  json j = {{"c", r->c}, {"t", r->t}, {"st", r->st}};
  if (!writable(j)) return;
  auto again = decodeNewReply(encode(j));
  FUZZ_CHECK(again && again->c == r->c && again->t == r->t && again->st == r->st);
}

void checkPoll(std::string_view body) {
  auto r = decodePollReply(body);
  if (!r) {
    FUZZ_CHECK(!r.error().message.empty());
    return;
  }
  FUZZ_CHECK(r->st.text().size() <= kMaxStateBytes && r->msg.size() <= kMaxMessageBytes);
  json cmds = json::array();
  for (const auto& c : r->cmds) {
    FUZZ_CHECK(c.Text.size() <= kMaxMessageBytes);
    cmds.push_back({{"id", c.ID}, {"type", c.Type}, {"cmd", c.Cmd}, {"text", c.Text}});
  }
  json j = {{"st", r->st}, {"cmds", cmds}, {"msg", r->msg}, {"gone", r->gone}};
  if (!writable(j)) return;
  auto again = decodePollReply(encode(j));
  FUZZ_CHECK(again && again->st == r->st && again->msg == r->msg && again->gone == r->gone);
  FUZZ_CHECK(again->cmds.size() == r->cmds.size());
  for (size_t i = 0; i < r->cmds.size(); ++i) {
    const auto& a = again->cmds[i];
    const auto& b = r->cmds[i];
    FUZZ_CHECK(a.ID == b.ID && a.Type == b.Type && a.Cmd == b.Cmd && a.Text == b.Text);
  }
}

}  // namespace
}  // namespace tolvex::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tolvex::fuzzing::checkNew(body);
  tolvex::fuzzing::checkPoll(body);
  return 0;
}
