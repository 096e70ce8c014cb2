// File push through the speaker's sync service.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "adb/connection.h"
#include "adb/stream.h"
#include "base/clock.h"
#include "base/scope.h"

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
  if (!body.empty()) std::memcpy(out.data() + kFrameHeader, body.data(), body.size());
  return out;
}

// The error of a push that the speaker did not answer with OKAY: its failure frame's message
// (the bytes after the frame header), or whatever it sent when that is no longer than a header.
Error pushFailed(std::string_view answer) {
  if (answer.size() > kFrameHeader) answer.remove_prefix(kFrameHeader);
  return failf("push failed: {}", answer);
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

// Sync frames on their way to the speaker. Frames are queued back to back and sent in WRTE
// messages filled to the connection's send limit, so a frame may share a message with the next
// one and no message is sent short just because a frame ended (with a 4096-byte limit, a 64 KiB
// data frame would otherwise cost a seventeenth message of 8 bytes). `progress` is called once
// per data frame, when the message carrying its last byte has been acknowledged.
class FrameQueue {
 public:
  FrameQueue(stream& s, std::int64_t total, const PushProgress& progress)
      : s_(s), total_(total), progress_(progress) {}

  // Space for a frame of `bodySize` bytes at the end of the queue; the caller fills it.
  char* append(const char (&id)[5], std::uint32_t n, std::size_t bodySize) {
    if (head_ > 0) {
      queue_.erase(0, head_);
      head_ = 0;
    }
    std::size_t at = queue_.size();
    queue_.resize(at + kFrameHeader + bodySize);
    putFrameHeader(&queue_[at], id, n);
    return &queue_[at + kFrameHeader];
  }

  // Notes that the frame just appended carries `fileBytes` more bytes of the file.
  void markData(std::int64_t fileBytes) {
    queued_ += fileBytes;
    marks_.push_back({sentOffset_ + (queue_.size() - head_), queued_});
  }

  // Sends every full message's worth of queued bytes, or everything when `all`.
  Status flush(bool all) {
    std::size_t limit = s_.a->maxData;
    while (queue_.size() - head_ >= limit || (all && queue_.size() > head_)) {
      std::size_t n = std::min(limit, queue_.size() - head_);
      if (auto r = s_.write(std::string_view(queue_).substr(head_, n)); !r) return r;
      head_ += n;
      sentOffset_ += n;
      while (!marks_.empty() && marks_.front().end <= sentOffset_) {
        if (progress_) progress_(marks_.front().fileBytes, total_);
        marks_.erase(marks_.begin());
      }
    }
    return {};
  }

 private:
  struct Mark {
    std::uint64_t end;       // stream offset just past the frame
    std::int64_t fileBytes;  // file bytes sent once the frame is through
  };
  stream& s_;
  std::int64_t total_;
  const PushProgress& progress_;
  std::string queue_;
  std::size_t head_ = 0;          // bytes of `queue_` already sent
  std::uint64_t sentOffset_ = 0;  // stream bytes sent and acknowledged
  std::int64_t queued_ = 0;       // file bytes queued
  std::vector<Mark> marks_;
};

}  // namespace

Status Adb::Push(std::istream& source, std::int64_t total, std::string_view remotePath, int mode,
                 const PushProgress& progress) {
  // Declared in this order so that they end in reverse: stream closed, deadline cleared, `mu`
  // released.
  MutexLock lock(mu);
  ScopeExit clearDeadline([this] { c->clearDeadline(); });
  c->setDeadline(Clock::now() + timings.push);
  auto opened = open(*this, "sync:");
  if (!opened) return std::unexpected(opened.error());
  stream& s = *opened;
  ScopeExit closeStream([&s] { s.close(); });

  // A speaker that cannot write the file answers with a failure frame and ends the service,
  // possibly while data frames are still going out: then its reason is the error, not the
  // closed stream.
  auto refusal = [&s](Status sent) -> Status {
    if (!sent && s.pending.starts_with("FAIL")) return std::unexpected(pushFailed(s.pending));
    return sent;
  };
  FrameQueue frames(s, total, progress);
  std::string request = fmt::format("{},{}", remotePath, mode);
  std::memcpy(frames.append("SEND", static_cast<std::uint32_t>(request.size()), request.size()),
              request.data(), request.size());
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = fill(source, buf.data(), kChunk);
    if (!n) return std::unexpected(n.error());
    if (*n > 0) {
      // Each data frame has the push limit to go through; the last one's deadline also covers
      // the done frame and the answer.
      c->setDeadline(Clock::now() + timings.push);
      std::memcpy(frames.append("DATA", static_cast<std::uint32_t>(*n), *n), buf.data(), *n);
      frames.markData(static_cast<std::int64_t>(*n));
      if (auto r = frames.flush(false); !r) return refusal(r);
    }
    if (*n < kChunk) break;
  }
  frames.append("DONE", static_cast<std::uint32_t>(unixNow()), 0);
  if (auto r = frames.flush(true); !r) return refusal(r);
  while (s.pending.size() < kFrameHeader && !s.closed) {
    auto more = s.pump();
    if (!more) return std::unexpected(more.error());
  }
  if (s.pending.starts_with("OKAY")) {
    (void)s.write(frame("QUIT", 0));
    return {};
  }
  return std::unexpected(pushFailed(s.pending));
}

}  // namespace tolvex::adb
