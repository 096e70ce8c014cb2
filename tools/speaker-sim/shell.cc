// The speaker's shell: a small command-line interpreter (quotes, ";", "&&", "||", redirections)
// and the toolbox commands, package manager and dumpsys of Android 4.4, working on the root
// folder. Setup scripts run under the host's /bin/sh inside the root folder.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>

#include "speaker-sim/internal.h"

namespace tolvex::sim::detail {
namespace {

constexpr std::string_view kSh = "/system/bin/sh";

// ---- Parsing ----

struct Redir {
  int fd = 1;
  enum class Kind { write, append, dup } kind = Kind::write;
  std::string target;  // file for write/append
  int dupFd = 1;       // for dup
};

struct Simple {
  std::vector<std::string> argv;
  std::vector<Redir> redirs;
};

struct Item {
  std::string connector;  // how this command joins the one before: "", ";", "&&", "||"
  Simple cmd;
};

struct ParseResult {
  std::vector<Item> items;
  std::string error;  // a syntax error, as the shell would print it
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  ParseResult parse() {
    ParseResult r;
    std::string connector;
    Simple cur;
    auto finish = [&](std::string next) {
      if (!cur.argv.empty() || !cur.redirs.empty()) {
        r.items.push_back(Item{connector, std::move(cur)});
      } else if (next == "&&" || next == "||") {
        r.error = fmt::format("{}: syntax error: '{}' unexpected", kSh, next);
      }
      cur = Simple{};
      connector = std::move(next);
    };
    while (r.error.empty()) {
      skipBlanks();
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      if (c == '#') break;
      if (c == ';' || c == '\n' || c == '&' || c == '|') {
        std::string op = takeOperator();
        if (op == "|") {
          r.error = fmt::format("{}: pipes are not simulated", kSh);
          break;
        }
        finish(op == "&" || op == "\n" ? ";" : op);
        continue;
      }
      if (c == '>' || ((c == '1' || c == '2') && i_ + 1 < s_.size() && s_[i_ + 1] == '>')) {
        if (!takeRedir(cur, r.error)) break;
        continue;
      }
      if (c == '<') {
        r.error = fmt::format("{}: input redirection is not simulated", kSh);
        break;
      }
      auto word = takeWord(r.error);
      if (!word) break;
      cur.argv.push_back(std::move(*word));
    }
    if (r.error.empty()) finish(";");
    return r;
  }

 private:
  void skipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) i_++;
  }

  std::string takeOperator() {
    char c = s_[i_++];
    if ((c == '&' || c == '|') && i_ < s_.size() && s_[i_] == c) {
      i_++;
      return std::string(2, c);
    }
    return std::string(1, c);
  }

  bool takeRedir(Simple& cur, std::string& error) {
    Redir r;
    if (s_[i_] != '>') r.fd = s_[i_++] - '0';
    i_++;  // '>'
    if (i_ < s_.size() && s_[i_] == '>') {
      r.kind = Redir::Kind::append;
      i_++;
    } else if (i_ < s_.size() && s_[i_] == '&') {
      i_++;
      if (i_ >= s_.size() || (s_[i_] != '1' && s_[i_] != '2')) {
        error = fmt::format("{}: syntax error: bad redirection", kSh);
        return false;
      }
      r.kind = Redir::Kind::dup;
      r.dupFd = s_[i_++] - '0';
      cur.redirs.push_back(r);
      return true;
    }
    skipBlanks();
    auto word = takeWord(error);
    if (!word) return false;
    if (word->empty()) {
      error = fmt::format("{}: syntax error: redirection without a file", kSh);
      return false;
    }
    r.target = std::move(*word);
    cur.redirs.push_back(r);
    return true;
  }

  // One word with its quotes removed; stops at a blank or an operator.
  std::optional<std::string> takeWord(std::string& error) {
    std::string w;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '&' || c == '|' ||
          c == '>' || c == '<') {
        break;
      }
      i_++;
      if (c == '\\') {
        if (i_ < s_.size()) w.push_back(s_[i_++]);
        continue;
      }
      if (c == '\'') {
        size_t end = s_.find('\'', i_);
        if (end == std::string_view::npos) {
          error = fmt::format("{}: syntax error: unterminated quoted string", kSh);
          return std::nullopt;
        }
        w.append(s_.substr(i_, end - i_));
        i_ = end + 1;
        continue;
      }
      if (c == '"') {
        if (!takeDoubleQuoted(w)) {
          error = fmt::format("{}: syntax error: unterminated quoted string", kSh);
          return std::nullopt;
        }
        continue;
      }
      w.push_back(c);
    }
    return w;
  }

  bool takeDoubleQuoted(std::string& w) {
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c == '\\' && i_ < s_.size() &&
          std::string_view("\"\\$`\n").find(s_[i_]) != std::string_view::npos) {
        w.push_back(s_[i_++]);
        continue;
      }
      w.push_back(c);
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// ---- Output plumbing ----

class NullSink : public Sink {
 public:
  bool write(std::string_view) override { return true; }
};

class FileSink : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }
  bool write(std::string_view b) override {
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return true;  // like a full disk: the command goes on
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

struct Io {
  Sink* out;
  Sink* err;
  bool print(std::string_view s) { return out->write(s); }
  bool error(std::string_view s) { return err->write(s); }
};

// ---- Helpers ----

bool under(std::string_view path, std::string_view dir) {
  return path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// Why the shell may not change `path`, or 0 when it may.
int writeRefusal(const std::string& path, bool root) {
  if (under(path, "/system") || under(path, "/proc") || under(path, "/sys")) return EROFS;
  bool userWritable =
      under(path, "/data/local/tmp") || under(path, "/sdcard") || under(path, "/mnt/sdcard");
  if (!root && !userWritable) return EACCES;
  return 0;
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The contents of the files the speaker's kernel provides, by speaker path.
std::optional<std::string> virtualFile(const std::string& path, const SimIdentity& id) {
  if (path == "/sys/class/net/eth0/address" && !id.eth0Mac.empty()) return id.eth0Mac + "\n";
  if (path == "/sys/class/net/wlan0/address" && !id.wlan0Mac.empty()) return id.wlan0Mac + "\n";
  return std::nullopt;
}

std::string modeString(mode_t m) {
  std::string s(10, '-');
  if (S_ISDIR(m)) s[0] = 'd';
  if (S_ISLNK(m)) s[0] = 'l';
  if (S_ISCHR(m)) s[0] = 'c';
  if (S_ISBLK(m)) s[0] = 'b';
  if (S_ISFIFO(m)) s[0] = 'p';
  if (S_ISSOCK(m)) s[0] = 's';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) {
    if (m & (1 << (8 - i))) s[1 + i] = rwx[i];
  }
  if (m & S_ISUID) s[3] = (m & S_IXUSR) ? 's' : 'S';
  if (m & S_ISGID) s[6] = (m & S_IXGRP) ? 's' : 'S';
  if (m & S_ISVTX) s[9] = (m & S_IXOTH) ? 't' : 'T';
  return s;
}

std::string dateString(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// One line of toolbox "ls -l".
std::string longLine(const struct stat& st, const std::string& name, const std::string& owner,
                     const std::string& target) {
  std::string mode = modeString(st.st_mode), date = dateString(st.st_mtime);
  if (S_ISREG(st.st_mode)) {
    return fmt::format("{} {:<8} {:<8} {:>8} {} {}\n", mode, owner, owner,
                       static_cast<long long>(st.st_size), date, name);
  }
  if (S_ISLNK(st.st_mode)) {
    return fmt::format("{} {:<8} {:<8}          {} {} -> {}\n", mode, owner, owner, date, name,
                       target);
  }
  return fmt::format("{} {:<8} {:<8}          {} {}\n", mode, owner, owner, date, name);
}

// A stable, made-up object address for dumpsys output.
std::string hexId(std::string_view seed, unsigned salt) {
  uint32_t h = 2166136261u ^ salt;
  for (char c : seed) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return fmt::format("{:08x}", 0x41000000u | (h & 0x00fffff8u));
}

bool parseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// ---- The interpreter ----

class Shell {
 public:
  Shell(ShellHost& host, Sink& terminal) : host_(host), terminal_(terminal) {}

  int run(const std::string& line) {
    ParseResult p = Parser(line).parse();
    if (!p.error.empty()) {
      terminal_.write(p.error + "\n");
      return 2;
    }
    int status = 0;
    for (auto& item : p.items) {
      if (item.connector == "&&" && status != 0) continue;
      if (item.connector == "||" && status == 0) continue;
      if (cancelled()) return 130;
      status = runSimple(item.cmd);
      if (exit_) break;
    }
    return status;
  }

 private:
  using Builtin = int (Shell::*)(const std::vector<std::string>&, Io&);

  bool cancelled() {
    struct pollfd p = {host_.cancelFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Opens the sinks the redirections of `cmd` name. Returns false (with a message printed)
  // when a target cannot be opened.
  bool redirect(const Simple& cmd, Io& io, std::vector<std::unique_ptr<Sink>>& owned) {
    Sink* fds[3] = {nullptr, io.out, io.err};
    for (const auto& r : cmd.redirs) {
      if (r.fd < 1 || r.fd > 2) continue;
      if (r.kind == Redir::Kind::dup) {
        fds[r.fd] = fds[r.dupFd];
        continue;
      }
      std::string path = normalizeSpeakerPath(r.target);
      if (path == "/dev/null") {
        owned.push_back(std::make_unique<NullSink>());
        fds[r.fd] = owned.back().get();
        continue;
      }
      auto hp = host_.hostPath(path);
      int why = hp ? writeRefusal(path, host_.identity().root) : EACCES;
      int fd = -1;
      if (why == 0) {
        int flags =
            O_WRONLY | O_CREAT | O_CLOEXEC | (r.kind == Redir::Kind::append ? O_APPEND : O_TRUNC);
        fd = ::open(hp->c_str(), flags, 0666);
        if (fd < 0) why = errno;
      }
      if (fd < 0) {
        io.err->write(fmt::format("{}: can't create {}: {}\n", kSh, r.target, std::strerror(why)));
        return false;
      }
      owned.push_back(std::make_unique<FileSink>(fd));
      fds[r.fd] = owned.back().get();
    }
    io.out = fds[1];
    io.err = fds[2];
    return true;
  }

  int runSimple(const Simple& cmd) {
    Io io{&terminal_, &terminal_};
    std::vector<std::unique_ptr<Sink>> owned;
    if (!redirect(cmd, io, owned)) return 1;
    if (cmd.argv.empty()) return 0;
    static const std::map<std::string, Builtin> kCommands = {
        {"getprop", &Shell::getprop}, {"id", &Shell::id},       {"echo", &Shell::echo},
        {"cat", &Shell::cat},         {"ls", &Shell::ls},       {"rm", &Shell::rm},
        {"mkdir", &Shell::mkdir},     {"chmod", &Shell::chmod}, {"sync", &Shell::sync},
        {"reboot", &Shell::reboot},   {"sleep", &Shell::sleep}, {"true", &Shell::ok},
        {"false", &Shell::notOk},     {"exit", &Shell::exit},   {"pm", &Shell::pm},
        {"dumpsys", &Shell::dumpsys}, {"sh", &Shell::sh},       {"mv", &Shell::mv},
    };
    std::string name = cmd.argv[0];
    // "/system/bin/ls" is "ls"; other paths are looked up as they are.
    if (name.starts_with("/system/bin/") || name.starts_with("/system/xbin/")) {
      name = baseName(name);
    }
    auto it = kCommands.find(name);
    if (it == kCommands.end()) {
      io.error(fmt::format("{}: {}: not found\n", kSh, cmd.argv[0]));
      return 127;
    }
    return (this->*(it->second))(cmd.argv, io);
  }

  int ok(const std::vector<std::string>&, Io&) { return 0; }
  int notOk(const std::vector<std::string>&, Io&) { return 1; }
  int sync(const std::vector<std::string>&, Io&) { return 0; }

  int exit(const std::vector<std::string>& argv, Io&) {
    exit_ = true;
    int64_t code = 0;
    if (argv.size() > 1 && parseInt(argv[1], code)) return static_cast<int>(code & 0xff);
    return 0;
  }

  int reboot(const std::vector<std::string>&, Io&) {
    host_.reboot();
    exit_ = true;
    return 0;
  }

  int sleep(const std::vector<std::string>& argv, Io& io) {
    int64_t secs = 0;
    if (argv.size() < 2 || !parseInt(argv[1], secs) || secs < 0) {
      io.error("usage: sleep SECONDS\n");
      return 1;
    }
    struct pollfd p = {host_.cancelFd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(secs, 1'000'000) * 1000));
    return 0;
  }

  std::map<std::string, std::string> properties() {
    SimIdentity id = host_.identity();
    return {
        {"ro.product.model", id.model},
        {"ro.product.name", id.model},
        {"ro.product.device", id.model},
        {"ro.serialno", id.serial},
        {"ro.boot.serialno", id.serial},
        {"ro.build.version.sdk", id.sdk},
        {"ro.build.version.release", id.release},
        {"ro.secure", id.root ? "0" : "1"},
        {"ro.debuggable", "1"},
        {"service.adb.root", id.root ? "1" : "0"},
        {"sys.boot_completed", "1"},
    };
  }

  int getprop(const std::vector<std::string>& argv, Io& io) {
    auto props = properties();
    if (argv.size() == 1) {
      std::string out;
      for (const auto& [k, v] : props) out += fmt::format("[{}]: [{}]\n", k, v);
      io.print(out);
      return 0;
    }
    auto it = props.find(argv[1]);
    std::string value = it != props.end() ? it->second : "";
    if (value.empty() && argv.size() > 2) value = argv[2];
    io.print(value + "\n");
    return 0;
  }

  int id(const std::vector<std::string>&, Io& io) {
    if (host_.identity().root) {
      io.print("uid=0(root) gid=0(root) context=u:r:shell:s0\n");
      return 0;
    }
    io.print(
        "uid=2000(shell) gid=2000(shell) groups=1003(graphics),1004(input),1007(log),"
        "1009(mount),1011(adb),1015(sdcard_rw),1028(sdcard_r),3001(net_bt_admin),3002(net_bt),"
        "3003(inet),3006(net_bw_stats) context=u:r:shell:s0\n");
    return 0;
  }

  int echo(const std::vector<std::string>& argv, Io& io) {
    size_t first = 1;
    bool newline = true;
    if (argv.size() > 1 && argv[1] == "-n") {
      newline = false;
      first = 2;
    }
    std::string out;
    for (size_t i = first; i < argv.size(); i++) {
      if (i > first) out += ' ';
      out += argv[i];
    }
    if (newline) out += '\n';
    io.print(out);
    return 0;
  }

  int cat(const std::vector<std::string>& argv, Io& io) {
    int status = 0;
    for (size_t i = 1; i < argv.size(); i++) {
      std::string path = normalizeSpeakerPath(argv[i]);
      if (auto v = virtualFile(path, host_.identity())) {
        if (!io.print(*v)) return 1;
        continue;
      }
      auto hp = host_.hostPath(path);
      int fd = hp ? ::open(hp->c_str(), O_RDONLY | O_CLOEXEC) : -1;
      int why = hp ? errno : EACCES;
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        fd = -1;
        why = EISDIR;
      }
      if (fd < 0) {
        io.error(fmt::format("cat: {}: {}\n", argv[i], std::strerror(why)));
        status = 1;
        continue;
      }
      std::string buf(65536, '\0');
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!io.print(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
      }
      ::close(fd);
    }
    return status;
  }

  std::string owner() { return host_.identity().root ? "root" : "shell"; }

  int ls(const std::vector<std::string>& argv, Io& io) {
    bool longForm = false, all = false, dirItself = false;
    std::vector<std::string> paths;
    for (size_t i = 1; i < argv.size(); i++) {
      const std::string& a = argv[i];
      if (a.size() > 1 && a[0] == '-') {
        for (char c : a.substr(1)) {
          if (c == 'l') longForm = true;
          if (c == 'a') all = true;
          if (c == 'd') dirItself = true;
        }
        continue;
      }
      paths.push_back(a);
    }
    if (paths.empty()) paths.push_back("/");
    int status = 0;
    for (const auto& given : paths) {
      std::string path = normalizeSpeakerPath(given);
      auto hp = host_.hostPath(path);
      struct stat st {};
      if (!hp || ::lstat(hp->c_str(), &st) != 0) {
        io.error(fmt::format("{}: {}\n", given, std::strerror(hp ? errno : EACCES)));
        status = 1;
        continue;
      }
      if (!S_ISDIR(st.st_mode) || dirItself) {
        io.print(entryLine(*hp, st, given, longForm));
        continue;
      }
      if (paths.size() > 1) io.print(fmt::format("{}:\n", given));
      listDir(*hp, longForm, all, io);
    }
    return status;
  }

  std::string entryLine(const fs::path& hp, const struct stat& st, const std::string& name,
                        bool longForm) {
    if (!longForm) return name + "\n";
    std::string target;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      target = fs::read_symlink(hp, ec).string();
    }
    return longLine(st, name, owner(), target);
  }

  void listDir(const fs::path& dir, bool longForm, bool all, Io& io) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (all || n[0] != '.') names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) {
      struct stat st {};
      if (::lstat((dir / n).c_str(), &st) != 0) continue;
      out += entryLine(dir / n, st, n, longForm);
    }
    io.print(out);
  }

  int rm(const std::vector<std::string>& argv, Io& io) {
    bool recursive = false, force = false;
    int status = 0;
    for (size_t i = 1; i < argv.size(); i++) {
      const std::string& a = argv[i];
      if (a.size() > 1 && a[0] == '-') {
        for (char c : a.substr(1)) {
          if (c == 'r' || c == 'R') recursive = true;
          if (c == 'f') force = true;
        }
        continue;
      }
      int why = removeOne(a, recursive);
      if (why == 0 || (force && why == ENOENT)) continue;
      io.error(fmt::format("rm failed for {}, {}\n", a, std::strerror(why)));
      status = 1;
    }
    return status;
  }

  int removeOne(const std::string& given, bool recursive) {
    std::string path = normalizeSpeakerPath(given);
    auto hp = host_.hostPath(path);
    if (!hp) return EACCES;
    struct stat st {};
    if (::lstat(hp->c_str(), &st) != 0) return errno;
    if (path == "/") return EBUSY;
    if (int why = writeRefusal(path, host_.identity().root)) return why;
    if (!S_ISDIR(st.st_mode)) return ::unlink(hp->c_str()) == 0 ? 0 : errno;
    if (!recursive) return EISDIR;
    std::error_code ec;
    fs::remove_all(*hp, ec);
    return ec ? ec.value() : 0;
  }

  int mkdir(const std::vector<std::string>& argv, Io& io) {
    bool parents = false;
    int status = 0;
    for (size_t i = 1; i < argv.size(); i++) {
      const std::string& a = argv[i];
      if (a == "-p") {
        parents = true;
        continue;
      }
      int why = makeDir(a, parents);
      if (why == 0) continue;
      io.error(fmt::format("mkdir failed for {}, {}\n", a, std::strerror(why)));
      status = 1;
    }
    return status;
  }

  int makeDir(const std::string& given, bool parents) {
    std::string path = normalizeSpeakerPath(given);
    auto hp = host_.hostPath(path);
    if (!hp) return EACCES;
    struct stat st {};
    bool exists = ::stat(hp->c_str(), &st) == 0;
    if (exists && parents && S_ISDIR(st.st_mode)) return 0;
    if (exists) return EEXIST;
    if (int why = writeRefusal(path, host_.identity().root)) return why;
    if (!parents) return ::mkdir(hp->c_str(), 0775) == 0 ? 0 : errno;
    std::error_code ec;
    fs::create_directories(*hp, ec);
    return ec ? ec.value() : 0;
  }

  // Toolbox's mv: renames SOURCE to DEST, or moves it into DEST when that is a directory.
  int mv(const std::vector<std::string>& argv, Io& io) {
    if (argv.size() != 3) {
      io.error("Usage: mv SOURCE DEST\n");
      return 1;
    }
    std::string from = normalizeSpeakerPath(argv[1]), to = normalizeSpeakerPath(argv[2]);
    auto src = host_.hostPath(from), dst = host_.hostPath(to);
    int why = src && dst ? 0 : EACCES;
    if (why == 0) why = writeRefusal(from, host_.identity().root);
    if (why == 0) why = writeRefusal(to, host_.identity().root);
    std::error_code ec;
    if (why == 0 && fs::is_directory(*dst, ec)) *dst /= src->filename();
    if (why == 0 && ::rename(src->c_str(), dst->c_str()) != 0) why = errno;
    if (why == 0) return 0;
    io.error(fmt::format("failed on '{}' - {}\n", argv[1], std::strerror(why)));
    return 255;
  }

  int chmod(const std::vector<std::string>& argv, Io& io) {
    if (argv.size() < 3) {
      io.error("Usage: chmod <MODE> <FILE>\n");
      return 10;
    }
    unsigned long mode = std::strtoul(argv[1].c_str(), nullptr, 8);
    int status = 0;
    for (size_t i = 2; i < argv.size(); i++) {
      std::string path = normalizeSpeakerPath(argv[i]);
      auto hp = host_.hostPath(path);
      int why = hp ? writeRefusal(path, host_.identity().root) : EACCES;
      if (why == 0 && ::chmod(hp->c_str(), static_cast<mode_t>(mode)) != 0) why = errno;
      if (why == 0) continue;
      io.error(fmt::format("Unable to chmod {}: {}\n", argv[i], std::strerror(why)));
      status = 10;
    }
    return status;
  }

  // ---- Package manager ----

  int pm(const std::vector<std::string>& argv, Io& io) {
    if (argv.size() < 2) {
      io.error("usage: pm [list|path|install|uninstall] ...\n");
      return 1;
    }
    const std::string& sub = argv[1];
    if (sub == "install") return pmInstall(argv, io);
    if (sub == "uninstall") {
      bool done = argv.size() > 2 && host_.uninstallPackage(argv.back());
      io.print(done ? "Success\n" : "Failure\n");
      return 0;
    }
    if (sub == "list" && argv.size() > 2 && argv[2] == "packages") {
      auto pkgs = host_.packages();
      std::sort(pkgs.begin(), pkgs.end(),
                [](const SimPackage& a, const SimPackage& b) { return a.name < b.name; });
      std::string out;
      for (const auto& p : pkgs) out += "package:" + p.name + "\n";
      io.print(out);
      return 0;
    }
    if (sub == "path" && argv.size() > 2) {
      for (const auto& p : host_.packages()) {
        if (p.name == argv[2]) io.print(fmt::format("package:/data/app/{}-1.apk\n", p.name));
      }
      return 0;
    }
    io.error(fmt::format("Error: unknown command '{}'\n", sub));
    return 1;
  }

  int pmInstall(const std::vector<std::string>& argv, Io& io) {
    bool replace = false, downgrade = false;
    std::string file;
    for (size_t i = 2; i < argv.size(); i++) {
      const std::string& a = argv[i];
      if (a == "-r") replace = true;
      if (a == "-d") downgrade = true;
      if (a == "-i") i++;  // installer package name
      if (!a.starts_with("-")) file = a;
    }
    if (file.empty()) {
      io.error("Error: no package specified\n");
      return 1;
    }
    io.error(fmt::format("\tpkg: {}\n", file));
    std::string word = installResult(normalizeSpeakerPath(file), replace, downgrade);
    if (word.empty()) {
      io.print("Success\n");
      return 0;
    }
    io.error(fmt::format("Failure [{}]\n", word));
    return 0;
  }

  // The failure word of an install, or "" when it succeeds (and the package is now installed).
  std::string installResult(const std::string& path, bool replace, bool downgrade) {
    auto hp = host_.hostPath(path);
    std::error_code ec;
    if (!hp || !fs::is_regular_file(*hp, ec)) return "INSTALL_FAILED_INVALID_URI";
    if (host_.lowStorage()) return "INSTALL_FAILED_INSUFFICIENT_STORAGE";
    auto pkg = readPackageFile(*hp);
    if (!pkg) return "INSTALL_PARSE_FAILED_NOT_APK";
    if (std::string w = host_.failInstallWord(pkg->name); !w.empty()) return w;
    int64_t sdk = 0;
    if (pkg->minSdk > 0 && parseInt(host_.identity().sdk, sdk) && sdk < pkg->minSdk) {
      return "INSTALL_FAILED_OLDER_SDK";
    }
    for (const auto& have : host_.packages()) {
      if (have.name != pkg->name) continue;
      if (!replace) return "INSTALL_FAILED_ALREADY_EXISTS";
      if (have.signer != pkg->signer) return "INSTALL_FAILED_UPDATE_INCOMPATIBLE";
      if (pkg->versionCode < have.versionCode && !downgrade) {
        return "INSTALL_FAILED_VERSION_DOWNGRADE";
      }
    }
    host_.installPackage(*pkg, path);
    return {};
  }

  int dumpsys(const std::vector<std::string>& argv, Io& io) {
    if (argv.size() < 2 || argv[1] != "package") {
      io.print(fmt::format("Can't find service: {}\n", argv.size() > 1 ? argv[1] : ""));
      return 0;
    }
    std::string filter = argv.size() > 2 ? argv[2] : "";
    auto pkgs = host_.packages();
    std::sort(pkgs.begin(), pkgs.end(),
              [](const SimPackage& a, const SimPackage& b) { return a.name < b.name; });
    std::string out;
    for (const auto& p : pkgs) {
      if (!filter.empty() && p.name != filter) continue;
      if (out.empty()) out = "Packages:\n";
      out += packageSection(p);
    }
    io.print(out);
    return 0;
  }

  std::string packageSection(const SimPackage& p) {
    std::string sdk = host_.identity().sdk;
    return fmt::format(
        "  Package [{0}] ({1}):\n"
        "    userId=10052 gids=[3003, 1028, 1015]\n"
        "    pkg=Package{{{2} {0}}}\n"
        "    codePath=/data/app/{0}-1.apk\n"
        "    resourcePath=/data/app/{0}-1.apk\n"
        "    nativeLibraryPath=/data/app-lib/{0}-1\n"
        "    versionCode={3} targetSdk={4}\n"
        "    versionName={5}\n"
        "    applicationInfo=ApplicationInfo{{{6} {0}}}\n"
        "    flags=[ HAS_CODE ALLOW_CLEAR_USER_DATA ALLOW_BACKUP ]\n"
        "    dataDir=/data/data/{0}\n"
        "    supportsScreens=[small, medium, large, xlarge, resizeable, anyDensity]\n"
        "    timeStamp=2024-05-02 10:14:07\n"
        "    firstInstallTime=2024-05-02 10:14:09\n"
        "    lastUpdateTime=2024-05-02 10:14:09\n"
        "    signatures=PackageSignatures{{{7} [{8}]}}\n"
        "    permissionsFixed=true haveGids=true installStatus=1\n"
        "    pkgFlags=[ HAS_CODE ALLOW_CLEAR_USER_DATA ALLOW_BACKUP ]\n"
        "    User 0:  installed=true blocked=false stopped=false notLaunched=false enabled=0\n",
        p.name, hexId(p.name, 1), hexId(p.name, 2), p.versionCode, sdk, p.versionName,
        hexId(p.name, 3), hexId(p.name, 4), hexId(p.signer, 5));
  }

  // ---- Setup scripts ----

  int sh(const std::vector<std::string>& argv, Io& io) {
    if (argv.size() < 2) return 0;  // an interactive shell: nothing to read, ends at once
    if (argv[1].starts_with("-")) {
      io.error(fmt::format("{}: options are not simulated\n", kSh));
      return 2;
    }
    std::string path = normalizeSpeakerPath(argv[1]);
    auto hp = host_.hostPath(path);
    std::error_code ec;
    if (!hp || !fs::is_regular_file(*hp, ec)) {
      io.error(fmt::format("{}: {}: No such file or directory\n", kSh, argv[1]));
      return 127;
    }
    std::vector<std::string> args(argv.begin() + 2, argv.end());
    return runScript(*hp, args, io);
  }

  int runScript(const fs::path& script, const std::vector<std::string>& args, Io& io) {
    bool merged = io.out == io.err;
    int outPipe[2], errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return 126;
    if (!merged && ::pipe2(errPipe, O_CLOEXEC) != 0) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      return 126;
    }
    pid_t pid = spawn(script, args, outPipe[1], merged ? outPipe[1] : errPipe[1]);
    ::close(outPipe[1]);
    if (!merged) ::close(errPipe[1]);
    if (pid < 0) {
      ::close(outPipe[0]);
      if (!merged) ::close(errPipe[0]);
      io.error(fmt::format("{}: cannot run the script\n", kSh));
      return 126;
    }
    bool stopped = !pumpOutput(outPipe[0], merged ? -1 : errPipe[0], io);
    if (stopped) ::kill(-pid, SIGKILL);
    ::close(outPipe[0]);
    if (!merged) ::close(errPipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }

  // Copies the script's output to the sinks until both pipes end. False when the command was
  // cancelled or its output could not be delivered.
  bool pumpOutput(int outFd, int errFd, Io& io) {
    std::string buf(16384, '\0');
    int open = errFd >= 0 ? 2 : 1;
    int fds[2] = {outFd, errFd};
    while (open > 0) {
      struct pollfd p[3] = {
          {host_.cancelFd(), POLLIN, 0}, {fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      int n = ::poll(p, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[0].revents & POLLIN)) return false;
      for (int i = 0; i < 2; i++) {
        if (fds[i] < 0 || !(p[1 + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[i], buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          fds[i] = -1;
          open--;
          continue;
        }
        Sink* sink = i == 0 ? io.out : io.err;
        if (!sink->write(std::string_view(buf.data(), static_cast<size_t>(got)))) return false;
      }
    }
    return true;
  }

  // Starts /bin/sh on the script inside the root folder, in a process group of its own, with a
  // small fixed environment and no input.
  pid_t spawn(const fs::path& script, const std::vector<std::string>& args, int outFd, int errFd) {
    std::string root = host_.root().string();
    std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + root,
        "SIM_ROOT=" + root,
        "TMPDIR=" + (host_.root() / "data/local/tmp").string(),
        "LANG=C",
    };
    std::vector<std::string> argvs = {"sh", script.string()};
    argvs.insert(argvs.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argvs) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
  }

  ShellHost& host_;
  Sink& terminal_;
  bool exit_ = false;
};

}  // namespace

int runShell(const std::string& line, ShellHost& host, Sink& out) {
  return Shell(host, out).run(line);
}

}  // namespace tolvex::sim::detail
