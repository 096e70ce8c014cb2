// ADB streams on a ready connection: opening a service, receiving its data, writing to it and
// closing it. Every function here is called only while the caller holds the connection's `mu`
// (`open` declares it, for the analysis: it takes the connection's next stream id) and takes no
// lock itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "adb/connection.h"
#include "base/error.h"

namespace tolvex::adb {

// The longest unfinished line `ShellLines` keeps between pieces of output; beyond it the command
// fails with "speaker output line too long".
inline constexpr std::size_t kMaxLineBytes = 1u << 20;

// One stream. A received message belongs to it when its arg1 is `local`; messages of other ids
// (late answers of streams closed earlier) are skipped by every receiving loop.
struct stream {
  Adb* a = nullptr;
  std::uint32_t local = 0;              // this side's id, from the connection's `nextID`
  std::uint32_t remote = 0;             // the speaker's id, from its OKAY answering OPEN
  bool closed = false;                  // closed by either side
  std::string pending;                  // received and not yet consumed by the caller
  std::size_t limit = kMaxStreamBytes;  // the most `pending` may hold

  // Waits for the stream's next WRTE or CLSE. A WRTE's payload is appended to `pending` and
  // acknowledged; the result is true, with the acknowledgement's send error if it failed. A CLSE
  // is answered with CLSE (its send error ignored), marks the stream closed and gives false.
  // Errors: the read error; "speaker output too large" when `pending` would exceed `limit`.
  Result<bool> pump();
  // Sends `data` in WRTE messages of at most the connection's `maxData` bytes, each acknowledged
  // before the next; WRTEs arriving meanwhile go to `pending` and are acknowledged. Errors:
  // "speaker closed the stream" (no CLSE is sent back), the read or write error, "speaker output
  // too large".
  Status write(std::span<const std::byte> data);
  Status write(std::string_view data) { return write(std::as_bytes(std::span(data))); }
  // Sends CLSE unless the stream is already closed (a send error is ignored) and marks it
  // closed.
  void close();
};

// Opens a stream to `service` ("shell:<command>", "sync:") with the next local id. Errors:
// "speaker refused <service>" when the speaker answers CLSE, the read or write error.
Result<stream> open(Adb& a, std::string_view service) REQUIRES(a.mu);

}  // namespace tolvex::adb
