// Streams on a ready connection against a speaker that sends the input's script: a shell
// command read whole, a shell command read line by line, and a file push with its sync answer.
// The input's first three bytes choose the operation, the speaker's payload limit and the size
// of the pushed file; the rest is what the speaker sends after the handshake.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "adb/connection.h"
#include "adb/stream.h"
#include "scripted_peer.h"

namespace tolvex::fuzzing {
namespace {

constexpr std::size_t kSendLimits[] = {adb::kMinSendLimit, adb::kHostMaxData, 65536,
                                       adb::kMaxSendLimit};

void shell(adb::Adb& a) {
  auto out = a.Shell("getprop ro.product.model");
  if (!out) return;
  // Each CR LF of the output became a LF; a CR LF may still stand where the speaker sent CR CR
  // LF, so the output's line ends are not checked here (the protocol tests do).
  FUZZ_CHECK(out->size() <= adb::kMaxStreamBytes);
}

void shellLines(adb::Adb& a) {
  auto r = a.ShellLines("sh /data/local/tmp/tolvex/install.sh", kGuard, [](std::string_view l) {
    FUZZ_CHECK(l.find('\n') == std::string_view::npos);
    FUZZ_CHECK(l.empty() || l.back() != '\r');
    FUZZ_CHECK(l.size() <= adb::kMaxLineBytes);
  });
  (void)r;
}

// Pushes a file of `size` bytes; the progress only ever grows and never passes the total.
void push(adb::Adb& a, std::size_t size) {
  std::istringstream source(std::string(size, 'x'));
  auto total = static_cast<std::int64_t>(size);
  std::int64_t last = 0;
  auto r = a.Push(source, total, "/data/local/tmp/tolvex/app.apk", 0644,
                  [&](std::int64_t sent, std::int64_t all) {
                    FUZZ_CHECK(all == total);
                    FUZZ_CHECK(sent > last && sent <= total);
                    last = sent;
                  });
  if (r) FUZZ_CHECK(last == total);
}

void run(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  int op = data[0] % 3;
  std::size_t sendLimit = kSendLimits[data[1] % 4];
  // Up to about 69 KiB: none, part of one, or one whole and part of a second 64 KiB data frame.
  std::size_t fileSize = std::size_t{data[2]} * 277;
  ScriptedPeer peer(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3));
  adb::Adb a(std::move(peer.conn), adb::Timings{kGuard, kGuard});
  a.maxData = sendLimit;
  if (op == 0) shell(a);
  if (op == 1) shellLines(a);
  if (op == 2) push(a, fileSize);
  a.Close();
}

}  // namespace
}  // namespace tolvex::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvex::fuzzing::run(data, size);
  return 0;
}
