// Pieces of the simulator shared between its source files. Not for use outside tools/speaker-sim.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speaker-sim/sim.h"

namespace tolvex::sim::detail {

namespace fs = std::filesystem;

// ---- Host keys (keys.cc) ----

// The Base64 part of a public-key text as a host sends it ("<base64> label\0" or "<base64>"),
// when it decodes to a 2048-bit key in the layout of the ADB public-key record. nullopt otherwise.
std::optional<std::string> keyBlob(std::string_view keyText);

// The label after the Base64 part ("user@host"), or "" when there is none.
std::string keyLabel(std::string_view keyText);

// True when `signature` is the RSASSA-PKCS1-v1_5 signature of `token` (taken as a SHA-1 digest,
// not hashed again) by the key whose Base64 part is `blob`.
bool verifyTokenSignature(const std::string& blob, std::string_view token,
                          std::string_view signature);

// `n` random bytes from OpenSSL's generator.
std::string randomBytes(size_t n);

// ---- Shell (shell.cc) ----

// Where a shell command writes: the stream to the host, a file, or nothing. Implementations
// turn LF into CR LF when they stand for the terminal of the old daemon's shell.
class Sink {
 public:
  virtual ~Sink() = default;
  // False when the output can no longer be delivered (the stream or connection is gone); the
  // command should then stop.
  virtual bool write(std::string_view bytes) = 0;
};

// What the shell needs from the simulated speaker. Called on the worker thread of the command.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual SimIdentity identity() = 0;
  virtual fs::path root() = 0;
  virtual std::optional<fs::path> hostPath(const std::string& speakerPath) = 0;
  virtual std::vector<SimPackage> packages() = 0;
  virtual bool lowStorage() = 0;
  virtual std::string failInstallWord(const std::string& package) = 0;  // "" when none
  // Adds or replaces `pkg`, installed from the package file at the speaker path `from`.
  virtual void installPackage(const SimPackage& pkg, const std::string& from) = 0;
  virtual bool uninstallPackage(const std::string& name) = 0;
  virtual void reboot() = 0;
  // An fd that becomes readable when the command must stop (stream closed, connection lost,
  // simulator stopping).
  virtual int cancelFd() = 0;
};

// Runs one command line of the speaker's shell ("a; b && c 2>/dev/null"), writing what the
// commands print to `out` (standard output and standard error both go there unless redirected,
// as through the old daemon's terminal). Returns the exit status of the last command.
int runShell(const std::string& line, ShellHost& host, Sink& out);

// ---- Sync service (sync.cc) ----

// The sync service of one stream: fed with the bytes of the host's WRTE messages, answers
// through `reply`, and tells when the stream is to be closed.
class SyncSession {
 public:
  struct Callbacks {
    std::function<std::optional<fs::path>(const std::string&)> hostPath;
    std::function<void(std::string_view)> reply;  // bytes to send to the host on this stream
    std::function<bool()> isRoot;
    // Called with the number of data bytes of the current push received so far; returns false
    // when the connection is to be dropped now (fault injection).
    std::function<bool(int64_t)> onPushProgress;
    std::function<void(const PushRecord&)> onPushStart;  // SEND parsed
    std::function<void(const PushRecord&)> onPushEnd;    // DONE handled or push abandoned
  };

  explicit SyncSession(Callbacks cb);
  ~SyncSession();  // a push not finished is abandoned: its file is removed

  enum class Next { more, close, drop };
  // Handles `bytes` (any split of the frames). close: the stream is to be closed after the
  // replies are delivered (QUIT, or a failure that ends the service). drop: drop the connection.
  Next feed(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ---- Helpers ----

uint32_t le32(const char* p);
void putLe32(std::string& out, uint32_t v);

// Normalizes a speaker path against "/": "." and ".." resolved lexically, ".." at the top stays
// at the top. Always starts with "/".
std::string normalizeSpeakerPath(std::string_view path);

}  // namespace tolvex::sim::detail
