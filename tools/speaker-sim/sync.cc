// The sync service ("sync:"), as the Android 4.4 daemon implements it: SEND/DATA/DONE writes a
// file (removed again when the push does not finish), STAT, LIST and RECV read, QUIT ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "speaker-sim/internal.h"

namespace tolvex::sim::detail {
namespace {

constexpr size_t kMaxPath = 1024;
constexpr uint32_t kMaxData = 64 * 1024;

std::string frame(std::string_view id, uint32_t n) {
  std::string out(id);
  putLe32(out, n);
  return out;
}

std::string failFrame(std::string_view message) {
  return frame("FAIL", static_cast<uint32_t>(message.size())) + std::string(message);
}

bool under(std::string_view path, std::string_view dir) {
  return path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

}  // namespace

struct SyncSession::State {
  Callbacks cb;
  std::string buf;  // bytes not yet consumed
  bool failed = false;

  // The push in progress, when `receiving`.
  bool receiving = false;
  int fd = -1;
  fs::path file;
  PushRecord push;
  uint32_t dataLeft = 0;  // bytes of the current DATA frame still to come

  ~State() { abandon("connection closed during the push"); }

  void abandon(const std::string& why) {
    if (!receiving) return;
    receiving = false;
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
      ::unlink(file.c_str());
    }
    push.ok = false;
    push.failure = why;
    cb.onPushEnd(push);
  }

  Next failWith(std::string_view message) {
    cb.reply(failFrame(message));
    failed = true;
    return Next::close;
  }

  // The reason a speaker path may not be written, or "" when it may.
  std::string writeRefusal(const std::string& path) {
    if (under(path, "/system") || under(path, "/proc") || under(path, "/sys")) {
      return std::strerror(EROFS);
    }
    bool userWritable =
        under(path, "/data/local/tmp") || under(path, "/sdcard") || under(path, "/mnt/sdcard");
    if (!cb.isRoot() && !userWritable) return std::strerror(EACCES);
    return {};
  }

  Next startSend(std::string_view request) {
    // "<path>,<mode>"; the mode is decimal, or 0644 when missing.
    size_t comma = request.rfind(',');
    std::string speakerPath(request.substr(0, comma));
    uint32_t mode = 0644;
    if (comma != std::string_view::npos) {
      mode = static_cast<uint32_t>(
          std::strtoul(std::string(request.substr(comma + 1)).c_str(), nullptr, 10));
    }
    push = PushRecord{speakerPath, mode & 0777, 0, false, {}};
    cb.onPushStart(push);
    std::string path = normalizeSpeakerPath(speakerPath);
    auto host = cb.hostPath(path);
    std::string refusal = host ? writeRefusal(path) : std::strerror(EACCES);
    if (refusal.empty()) refusal = openFile(*host, mode & 0777);
    if (!refusal.empty()) {
      push.failure = refusal;
      cb.onPushEnd(push);
      return failWith(refusal);
    }
    file = *host;
    receiving = true;
    return Next::more;
  }

  // Opens the target as the daemon does: the old file removed, parents made. "" on success,
  // else the error text.
  std::string openFile(const fs::path& path, uint32_t mode) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return std::strerror(EISDIR);
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == ENOENT) {
      fs::create_directories(path.parent_path(), ec);
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    }
    if (fd < 0) return std::strerror(errno);
    ::fchmod(fd, mode);
    return {};
  }

  Next finishSend(uint32_t mtime) {
    receiving = false;
    ::fchmod(fd, push.mode);
    struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ::futimens(fd, times);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) {
      push.failure = std::strerror(errno);
      ::unlink(file.c_str());
      cb.onPushEnd(push);
      return failWith(push.failure);
    }
    push.ok = true;
    cb.onPushEnd(push);
    cb.reply(frame("OKAY", 0));
    return Next::more;
  }

  // Consumes file bytes of the current DATA frame from `buf`.
  Next takeData() {
    size_t n = std::min<size_t>(dataLeft, buf.size());
    if (n == 0) return Next::more;
    const char* p = buf.data();
    for (size_t done = 0; done < n;) {
      ssize_t w = ::write(fd, p + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        std::string why = std::strerror(errno);
        buf.erase(0, n);
        abandon(why);
        return failWith(why);
      }
      done += static_cast<size_t>(w);
    }
    buf.erase(0, n);
    dataLeft -= static_cast<uint32_t>(n);
    push.bytes += static_cast<int64_t>(n);
    if (!cb.onPushProgress(push.bytes)) return Next::drop;
    return Next::more;
  }

  Next stat(const std::string& speakerPath) {
    auto host = cb.hostPath(normalizeSpeakerPath(speakerPath));
    struct stat st {};
    std::string out = "STAT";
    if (!host || ::lstat(host->c_str(), &st) != 0) st = {};
    putLe32(out, st.st_mode);
    putLe32(out, static_cast<uint32_t>(st.st_size));
    putLe32(out, static_cast<uint32_t>(st.st_mtime));
    cb.reply(out);
    return Next::more;
  }

  Next list(const std::string& speakerPath) {
    auto host = cb.hostPath(normalizeSpeakerPath(speakerPath));
    std::vector<std::string> names;
    std::error_code ec;
    if (host) {
      for (fs::directory_iterator it(*host, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& name : names) {
      struct stat st {};
      if (::lstat((*host / name).c_str(), &st) != 0) continue;
      out += "DENT";
      putLe32(out, st.st_mode);
      putLe32(out, static_cast<uint32_t>(st.st_size));
      putLe32(out, static_cast<uint32_t>(st.st_mtime));
      putLe32(out, static_cast<uint32_t>(name.size()));
      out += name;
    }
    out += "DONE";
    out.append(16, '\0');
    cb.reply(out);
    return Next::more;
  }

  Next recv(const std::string& speakerPath) {
    auto host = cb.hostPath(normalizeSpeakerPath(speakerPath));
    int in = host ? ::open(host->c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (in < 0) return failWith(std::strerror(host ? errno : EACCES));
    std::string chunk(kMaxData, '\0');
    for (;;) {
      ssize_t n = ::read(in, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(in);
        return failWith(std::strerror(errno));
      }
      if (n == 0) break;
      cb.reply(frame("DATA", static_cast<uint32_t>(n)) + chunk.substr(0, static_cast<size_t>(n)));
    }
    ::close(in);
    cb.reply(frame("DONE", 0));
    return Next::more;
  }

  Next step(bool& progressed) {
    progressed = false;
    if (receiving && dataLeft > 0) {
      size_t before = buf.size();
      Next n = takeData();
      progressed = buf.size() != before;
      return n;
    }
    if (buf.size() < 8) return Next::more;
    std::string id = buf.substr(0, 4);
    uint32_t len = le32(buf.data() + 4);
    if (receiving) {
      buf.erase(0, 8);
      progressed = true;
      if (id == "DATA" && len <= kMaxData) {
        dataLeft = len;
        return Next::more;
      }
      if (id == "DONE") return finishSend(len);
      abandon("invalid data message");
      return failWith("invalid data message");
    }
    if (id == "QUIT") {
      buf.erase(0, 8);
      return Next::close;
    }
    if (id != "SEND" && id != "STAT" && id != "LIST" && id != "RECV") {
      return failWith("unknown command");
    }
    if (len > kMaxPath) return failWith("invalid namelen");
    if (buf.size() < 8 + len) return Next::more;
    std::string arg = buf.substr(8, len);
    buf.erase(0, 8 + len);
    progressed = true;
    if (id == "SEND") return startSend(arg);
    if (id == "STAT") return stat(arg);
    if (id == "LIST") return list(arg);
    return recv(arg);
  }
};

SyncSession::SyncSession(Callbacks cb) : s_(std::make_unique<State>()) { s_->cb = std::move(cb); }
SyncSession::~SyncSession() = default;

SyncSession::Next SyncSession::feed(std::string_view bytes) {
  if (s_->failed) return Next::more;  // the service has ended; the stream is closing
  s_->buf.append(bytes);
  for (;;) {
    bool progressed = false;
    Next n = s_->step(progressed);
    if (n != Next::more) return n;
    if (!progressed) return Next::more;
  }
}

}  // namespace tolvex::sim::detail
