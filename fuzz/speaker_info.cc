// What a speaker says about itself: the identity command and the package dumps read by
// `readInfo` and `installedVersion`, and the "ls -l" line read by `lsSize`. The input holds the
// speaker's output texts, separated by NUL bytes: the identity command's output, the dump of
// the speaker application read by readInfo, the dump read by installedVersion, and one "ls -l"
// line. The harness wraps each text into the stream a speaker would send (OKAY, WRTEs of at most
// 4096 bytes, CLSE).
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/probe.h"
#include "install/install.h"
#include "scripted_peer.h"
#include "speakers/registry.h"

namespace tolvex::fuzzing {
namespace {

std::vector<std::string_view> parts(std::string_view input, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  out.push_back(input);
  out.resize(n);
  return out;
}

// The messages of one shell command on stream `local`: opened, its output, closed.
std::string shellAnswer(std::uint32_t local, std::string_view output) {
  std::uint32_t remote = 100 + local;
  std::string out = adbMessage(adb::kOKAY, remote, local);
  for (std::size_t at = 0; at < output.size(); at += adb::kHostMaxData) {
    out += adbMessage(adb::kWRTE, remote, local, output.substr(at, adb::kHostMaxData));
  }
  return out + adbMessage(adb::kCLSE, remote, local);
}

bool isMac(const std::string& s) {
  static const std::regex re("([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}");
  return std::regex_match(s, re);
}

void run(std::string_view input) {
  auto text = parts(input, 4);
  // Streams 1 and 2 are readInfo's two commands, stream 3 installedVersion's.
  std::string script = shellAnswer(1, text[0]) + shellAnswer(2, text[1]) + shellAnswer(3, text[2]);
  if (script.size() > ScriptedPeer::kMaxScript) return;
  ScriptedPeer peer(script);
  adb::Adb a(std::move(peer.conn), adb::Timings{kGuard, kGuard});

  Registry registry;
  auto sp = registry.make("192.0.2.7", 5555);
  FUZZ_CHECK(readInfo(a, *sp));
  SpeakerFields f = registry.copy(*sp);
  FUZZ_CHECK(f.Mac.empty() || (isMac(f.Mac) && !f.Mac.starts_with("00:00:00")));

  auto version = installedVersion(a, kSpeakerAppPackage);
  FUZZ_CHECK(version && *version >= -1);
  a.Close();

  // A size comes from the line itself: its digits stand there (maybe after a sign and zeros).
  std::string digits = std::to_string(lsSize(text[3]));
  if (digits.starts_with('-')) digits.erase(0, 1);
  FUZZ_CHECK(digits == "1" || text[3].find(digits) != std::string_view::npos);
}

}  // namespace
}  // namespace tolvex::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvex::fuzzing::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
