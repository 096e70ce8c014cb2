// File push through the speaker's sync service.
#include <cstring>
#include <ctime>

#include "adb/connection.h"
#include "adb/stream.h"

namespace tolvex::adb {

namespace {

using Clock = platform::TcpConn::Clock;

// The copy buffer: each data frame carries one filling of it.
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kFrameHeader = 8;

void putFrameHeader(char* p, const char (&id)[5], std::uint32_t n) {
  std::memcpy(p, id, 4);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(n >> (8 * i));
}

std::string frame(const char (&id)[5], std::uint32_t n, std::string_view body = {}) {
  std::string out(kFrameHeader + body.size(), '\0');
  putFrameHeader(out.data(), id, n);
  std::memcpy(out.data() + kFrameHeader, body.data(), body.size());
  return out;
}

// Fills `buf` from `source` until it is full or the source ends; the count read, or the
// source's error.
Result<std::size_t> fill(std::istream& source, char* buf, std::size_t size) {
  if (source.eof()) return 0;
  source.read(buf, static_cast<std::streamsize>(size));
  auto n = static_cast<std::size_t>(source.gcount());
  if (source.bad() || (source.fail() && !source.eof())) return fail("read source: I/O error");
  return n;
}

// Sends the stream's CLSE when `Push` returns, before its deadline is cleared.
struct CloseOnReturn {
  stream* s = nullptr;
  ~CloseOnReturn() {
    if (s != nullptr) s->close();
  }
};

struct ClearDeadlineOnReturn {
  platform::TcpConn& c;
  ~ClearDeadlineOnReturn() { c.clearDeadline(); }
};

}  // namespace

Status Adb::Push(std::istream& source, std::int64_t total, std::string_view remotePath, int mode,
                 const PushProgress& progress) {
  // Declared in this order so that they end in reverse: stream closed, deadline cleared, `mu`
  // released.
  std::lock_guard lock(mu);
  ClearDeadlineOnReturn clearDeadline{*c};
  c->setDeadline(Clock::now() + timings.push);
  auto opened = open(*this, "sync:");
  if (!opened) return std::unexpected(opened.error());
  stream& s = *opened;
  CloseOnReturn closeStream{&s};

  std::string request = fmt::format("{},{}", remotePath, mode);
  if (auto r = s.write(frame("SEND", static_cast<std::uint32_t>(request.size()), request)); !r) {
    return r;
  }
  // One buffer holds the frame header and the data behind it, so a frame is a single write.
  std::string buf(kFrameHeader + kChunk, '\0');
  std::int64_t sent = 0;
  for (;;) {
    auto n = fill(source, buf.data() + kFrameHeader, kChunk);
    if (!n) return std::unexpected(n.error());
    if (*n > 0) {
      c->setDeadline(Clock::now() + timings.push);
      putFrameHeader(buf.data(), "DATA", static_cast<std::uint32_t>(*n));
      if (auto r = s.write(std::string_view(buf.data(), kFrameHeader + *n)); !r) return r;
      sent += static_cast<std::int64_t>(*n);
      if (progress) progress(sent, total);
    }
    if (*n < kChunk) break;
  }
  auto now = static_cast<std::uint32_t>(std::time(nullptr));
  if (auto r = s.write(frame("DONE", now)); !r) return r;
  while (s.pending.size() < kFrameHeader && !s.closed) {
    auto more = s.pump();
    if (!more) return std::unexpected(more.error());
  }
  if (s.pending.starts_with("OKAY")) {
    (void)s.write(frame("QUIT", 0));
    return {};
  }
  std::string_view why = s.pending;
  if (why.size() > kFrameHeader) why.remove_prefix(kFrameHeader);
  return fail(fmt::format("push failed: {}", why));
}

}  // namespace tolvex::adb
