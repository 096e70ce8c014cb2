// The ADB message reader and the connection handshake against a speaker that sends the input as
// it stands: its CNXN, AUTH tokens, stray messages, broken headers, short payloads. After a
// handshake that succeeds, the reader takes in whatever else the input holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adb/connection.h"
#include "adb/key.h"
#include "scripted_peer.h"

namespace tolvex::fuzzing {
namespace {

const adb::RsaKey& hostKey() {
  static const adb::RsaKey key = [] {
    auto k = adb::generateKey();
    if (!k) std::abort();
    return *k;
  }();
  return key;
}

void run(std::string_view script) {
  ScriptedPeer peer(script);
  adb::Adb a(std::move(peer.conn), adb::Timings{kGuard, kGuard});
  a.c->setDeadline(std::chrono::steady_clock::now() + kGuard);
  auto shaken = a.handshake(hostKey(), kGuard);
  if (!shaken) {
    FUZZ_CHECK(!shaken.error().message.empty());
    a.Close();
    return;
  }
  FUZZ_CHECK(a.maxData >= adb::kMinSendLimit && a.maxData <= adb::kMaxSendLimit);
  for (auto m = a.read(); m; m = a.read()) FUZZ_CHECK(m->data.size() <= adb::kMaxPayload);
  a.Close();
}

}  // namespace
}  // namespace tolvex::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvex::fuzzing::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
