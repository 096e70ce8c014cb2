#include "adb/stream.h"

#include <algorithm>
#include <cstring>

#include "base/scope.h"

namespace tolvex::adb {

namespace {

using Clock = platform::TcpConn::Clock;

// Appends a WRTE payload to `pending` unless that would pass `limit`.
Status takeData(std::string& pending, const msg& m, std::size_t limit) {
  if (pending.size() + m.data.size() > limit) return fail("speaker output too large");
  pending.append(reinterpret_cast<const char*>(m.data.data()), m.data.size());
  return {};
}

// Every "\r\n" of `s` turned into "\n".
std::string dropCrBeforeLf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

std::string_view trimTrailingCr(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::vector<std::byte> serviceBytes(std::string_view service) {
  std::vector<std::byte> out(service.size() + 1);  // with a trailing NUL
  std::memcpy(out.data(), service.data(), service.size());
  return out;
}

}  // namespace

Result<stream> open(Adb& a, std::string_view service) {
  std::uint32_t id = a.nextID++;
  if (auto r = a.send(kOPEN, id, 0, serviceBytes(service)); !r) return std::unexpected(r.error());
  for (;;) {
    auto m = a.read();
    if (!m) return std::unexpected(m.error());
    if (m->arg1 != id) continue;
    if (m->cmd == kOKAY) return stream{&a, id, m->arg0, false, {}};
    if (m->cmd == kCLSE) return fail(fmt::format("speaker refused {}", service));
  }
}

Result<bool> stream::pump() {
  for (;;) {
    auto m = a->read();
    if (!m) return std::unexpected(m.error());
    if (m->arg1 != local) continue;
    if (m->cmd == kCLSE) {
      (void)a->send(kCLSE, local, remote);
      closed = true;
      return false;
    }
    if (m->cmd != kWRTE) continue;
    if (auto r = takeData(pending, *m, limit); !r) return std::unexpected(r.error());
    if (auto r = a->send(kOKAY, local, remote); !r) return std::unexpected(r.error());
    return true;
  }
}

Status stream::write(std::span<const std::byte> data) {
  while (!data.empty()) {
    auto piece = data.first(std::min(data.size(), a->maxData));
    data = data.subspan(piece.size());
    if (auto r = a->send(kWRTE, local, remote, piece); !r) return r;
    for (bool acked = false; !acked;) {
      auto m = a->read();
      if (!m) return std::unexpected(m.error());
      if (m->arg1 != local) continue;
      switch (m->cmd) {
        case kOKAY:
          acked = true;
          break;
        case kWRTE:
          if (auto r = takeData(pending, *m, limit); !r) return r;
          (void)a->send(kOKAY, local, remote);
          break;
        case kCLSE:
          closed = true;
          return fail("speaker closed the stream");
        default:
          break;
      }
    }
  }
  return {};
}

void stream::close() {
  if (closed) return;
  (void)a->send(kCLSE, local, remote);
  closed = true;
}

Result<std::string> Adb::Shell(std::string_view command, std::size_t maxOutput) {
  MutexLock lock(mu);
  ScopeExit clearDeadline([this] { c->clearDeadline(); });
  c->setDeadline(Clock::now() + timings.shell);
  auto s = open(*this, fmt::format("shell:{}", command));
  if (!s) return std::unexpected(s.error());
  s->limit = std::min(maxOutput, kMaxStreamBytes);
  for (;;) {
    auto more = s->pump();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return dropCrBeforeLf(s->pending);
}

Result<std::string> Adb::ShellPrefix(std::string_view command, std::size_t keep) {
  MutexLock lock(mu);
  ScopeExit clearDeadline([this] { c->clearDeadline(); });
  c->setDeadline(Clock::now() + timings.shell);
  auto s = open(*this, fmt::format("shell:{}", command));
  if (!s) return std::unexpected(s.error());
  for (;;) {
    auto more = s->pump();
    if (!more) return std::unexpected(more.error());
    std::string text = dropCrBeforeLf(s->pending);
    // Every byte but a last "\r" is as Shell would return it: that one may yet be followed by
    // its "\n". So with more than `keep` bytes, the first `keep` are final.
    if (*more && text.size() <= keep) continue;
    if (*more) s->close();
    text.resize(std::min(text.size(), keep));
    return text;
  }
}

Status Adb::ShellLines(std::string_view command, std::chrono::milliseconds idle,
                       const std::function<void(std::string_view line)>& onLine) {
  MutexLock lock(mu);
  ScopeExit clearDeadline([this] { c->clearDeadline(); });
  c->setDeadline(Clock::now() + idle);
  auto s = open(*this, fmt::format("shell:{}", command));
  if (!s) return std::unexpected(s.error());
  std::string carry;
  for (;;) {
    c->setDeadline(Clock::now() + idle);
    auto more = s->pump();
    if (!more) return std::unexpected(more.error());
    carry += s->pending;
    s->pending.clear();
    std::size_t start = 0;
    for (auto lf = carry.find('\n'); lf != std::string::npos; lf = carry.find('\n', start)) {
      onLine(trimTrailingCr(std::string_view(carry).substr(start, lf - start)));
      start = lf + 1;
    }
    carry.erase(0, start);
    if (carry.size() > kMaxLineBytes) return fail("speaker output line too long");
    if (!*more) break;
  }
  if (!carry.empty()) onLine(trimTrailingCr(carry));
  return {};
}

}  // namespace tolvex::adb
