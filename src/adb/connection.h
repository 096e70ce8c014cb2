// One authenticated ADB connection to a speaker: message framing, the connection handshake with
// RSA authentication, and the operations callers run on a ready connection (shell commands and
// file pushes, implemented in stream.cc and sync.cc).
//
// Ownership: `adbConnect` hands out a shared_ptr. The owner calls `Close` when done, on every
// path; a task that runs an operation the owner may stop waiting for (the reboot command) holds
// its own copy of the shared_ptr, so the connection outlives that operation however it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adb/key.h"
#include "base/error.h"
#include "base/mutex.h"
#include "platform/tcp.h"

namespace tolvex::adb {

// Commands: the four letters of each name read as a little-endian 32-bit integer.
inline constexpr std::uint32_t kCNXN = 0x4E584E43;
inline constexpr std::uint32_t kAUTH = 0x48545541;
inline constexpr std::uint32_t kOPEN = 0x4E45504F;
inline constexpr std::uint32_t kOKAY = 0x59414B4F;
inline constexpr std::uint32_t kWRTE = 0x45545257;
inline constexpr std::uint32_t kCLSE = 0x45534C43;

// AUTH types carried in arg0.
inline constexpr std::uint32_t kAuthToken = 1;
inline constexpr std::uint32_t kAuthSignature = 2;
inline constexpr std::uint32_t kAuthPublicKey = 3;

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::uint32_t kProtocolVersion = 0x01000000;
// The largest payload this side accepts, announced in its CNXN.
inline constexpr std::uint32_t kHostMaxData = 4096;
// The range the speaker's announced payload limit is clamped to.
inline constexpr std::size_t kMinSendLimit = 1024;
inline constexpr std::size_t kMaxSendLimit = 262144;
// The largest payload `read` accepts; a larger announcement is "bad packet".
inline constexpr std::size_t kMaxPayload = 1048576;
// The most a speaker may make one stream hold in `pending` (stream.h), and so the largest output
// `Shell` returns: beyond it the operation fails with "speaker output too large", so that a
// hostile device cannot exhaust memory.
inline constexpr std::size_t kMaxStreamBytes = 16u << 20;
// Messages read before the handshake gives up with "handshake_failed".
inline constexpr int kHandshakeMessages = 6;

// One received message. The header's checksum and magic are not kept.
struct msg {
  std::uint32_t cmd = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::vector<std::byte> data;
};

// Time limits of the operations on a ready connection. Tests shorten them.
struct Timings {
  // The whole of one `Shell` command.
  std::chrono::milliseconds shell{std::chrono::seconds(180)};
  // Each step of a `Push` (one data frame, or the answer after the last one).
  std::chrono::milliseconds push{std::chrono::seconds(60)};
};

// Whether a handshake may offer the host's public key when the speaker refuses its signature.
// `never` is for a connection opened beside one that is already in: the key was allowed then,
// and a speaker that refuses it now (allowed for that first connection only) must not put its
// question on the speaker's screen again.
enum class KeyOffer { ask, never };

// Called by `Push` after each acknowledged data frame with the bytes sent so far and the total
// the caller gave.
using PushProgress = std::function<void(std::int64_t sent, std::int64_t total)>;

struct stream;  // stream.h

class Adb {
 public:
  // Used by `adbConnect` only: wraps an open TCP connection that has not shaken hands yet.
  Adb(std::unique_ptr<platform::TcpConn> conn, Timings timings);
  Adb(const Adb&) = delete;
  Adb& operator=(const Adb&) = delete;

  // Closes the connection: a read or write blocked in another task fails at once, and so does
  // every later operation. Takes no lock; any task, any number of times.
  void Close();

  // Runs `command` in the speaker's shell ("shell:" service) and returns everything it printed,
  // with each "\r\n" turned into "\n". One deadline (Timings::shell, 180 s) covers the whole
  // command. Holds `mu` throughout; callers must not hold the registry lock. Output over
  // `maxOutput` bytes (never more than kMaxStreamBytes) fails with "speaker output too large" as
  // soon as it passes the limit. On any error the output is empty and the stream is left as it
  // is: the owner closes the connection.
  Result<std::string> Shell(std::string_view command, std::size_t maxOutput = kMaxStreamBytes)
      EXCLUDES(mu);

  // The first `keep` bytes of what `command` prints, exactly as Shell would return them (each
  // "\r\n" turned into "\n"), reading no further than that: once more has come, the stream is
  // closed and the rest is never read, so a command that prints without end costs `keep` bytes
  // and the message that passed them. Same deadline, lock and errors as Shell. After a cut the
  // connection stays usable: what the speaker still sends on the closed stream is skipped.
  Result<std::string> ShellPrefix(std::string_view command, std::size_t keep) EXCLUDES(mu);

  // Runs `command` in the speaker's shell and calls `onLine` once per output line, in order, on
  // the calling task, without the line end (carriage returns before the line feed are dropped);
  // a last line without a line feed is delivered after the command ends. `idle` limits the
  // silence between two pieces of output, not the whole run. `onLine` runs with `mu` held and
  // must not use this connection. A line over kMaxLineBytes fails with
  // "speaker output line too long". Errors: the read/write error, a time-out when the command
  // stays silent for `idle`.
  Status ShellLines(std::string_view command, std::chrono::milliseconds idle,
                    const std::function<void(std::string_view line)>& onLine) EXCLUDES(mu);

  // Copies `source` (read to its end, not closed) to `remotePath` on the speaker through the
  // "sync:" service, with file mode `mode` (decimal, no type bits). `total` is only passed on to
  // `progress` (may be empty), which is called after each acknowledged 64 KiB data frame with
  // `mu` held and must not use this connection. Each frame, and the answer after the last one,
  // must go through within Timings::push (60 s). The frames are sent back to back in WRTE
  // messages filled to `maxData`. Success means the speaker answered "OKAY".
  // Errors: "speaker refused sync:", "push failed: <answer>" (also when the speaker sent a
  // failure frame and then ended the stream while data was still going out), "speaker closed
  // the stream" without one, "read source: ..." when `source` fails, the read/write error. On every
  // return the stream is closed, the deadline cleared and `mu` released.
  Status Push(std::istream& source, std::int64_t total, std::string_view remotePath, int mode,
              const PushProgress& progress) EXCLUDES(mu);

  // Writes one message (header and payload in a single write). No lock; the caller is the only
  // user of the connection (it holds `mu`, or the handshake runs before anyone else has it).
  Status send(std::uint32_t cmd, std::uint32_t arg0, std::uint32_t arg1,
              std::span<const std::byte> payload = {});
  // Reads exactly one message. A header announcing more than kMaxPayload bytes fails with
  // "bad packet", after which the connection is out of step and must be closed. No lock.
  Result<msg> read();
  // The handshake of `adbConnect`: CNXN, then up to six messages answering AUTH tokens with a
  // signature, then with the public key (extending the deadline to now + `authWait`). Errors:
  // errAuthWait() for any read failure after the key was sent, "auth_rejected" for a third
  // token, "handshake_failed" after six messages without CNXN, the signing, read or write error.
  // With KeyOffer::never the key is not sent: a second token fails with "signature refused".
  Status handshake(const RsaKey& key, std::chrono::milliseconds authWait,
                   KeyOffer offer = KeyOffer::ask);

  // The TCP connection; owned here.
  std::unique_ptr<platform::TcpConn> c;
  // The largest payload this side puts into one WRTE: the speaker's announced limit clamped to
  // [kMinSendLimit, kMaxSendLimit]; 4096 before the handshake. Written only by the handshake,
  // before anyone else has the connection; only read afterwards.
  std::size_t maxData = kHostMaxData;
  // The local id of the next stream opened on this connection (by `open`, which requires `mu`);
  // ids are never reused.
  std::uint32_t nextID GUARDED_BY(mu) = 1;
  // The payload of the speaker's CNXN (its device banner). Written only by the handshake.
  std::string Banner;
  Timings timings;

  // Tests only: whether no operation holds `mu` now.
  bool muFreeForTest() EXCLUDES(mu) {
    if (!mu.tryLock()) return false;
    mu.unlock();
    return true;
  }
  // Benchmarks only: runs `fn` with `mu` held, as the stream functions (stream.h) need.
  template <class F>
  auto withMuForTest(F&& fn) EXCLUDES(mu) {
    MutexLock lock(mu);
    return fn();
  }

 private:
  friend Result<stream> open(Adb& a, std::string_view service) REQUIRES(a.mu);

  // Held for the whole of one Shell, ShellLines or Push, which makes it the one user of the
  // connection's streams: guards `nextID`, and `open` (stream.h) requires it, as do the stream
  // functions by their contract. May be held while taking the registry lock (in progress and
  // line callbacks), never the reverse.
  Mutex mu;
};

// Dials `address` ("ip:port") within `dialTimeout`, turns TCP no-delay on and shakes hands with
// `key`; the whole handshake must finish within `dialTimeout`, except that once the public key
// has been sent the speaker's user has `authWait` to allow it. The result is authenticated,
// ready for streams and has no deadline set. On failure nothing is left open. Errors: the dial
// error, errAuthWait() (kind authWait) when the key was sent and no approval came, and those
// of Adb::handshake (with `offer` never, the key is not sent: "signature refused").
Result<std::shared_ptr<Adb>> adbConnect(std::string_view address, const RsaKey& key,
                                        std::chrono::milliseconds dialTimeout,
                                        std::chrono::milliseconds authWait, Timings timings = {},
                                        KeyOffer offer = KeyOffer::ask);

}  // namespace tolvex::adb
