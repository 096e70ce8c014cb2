// One install pass on one speaker.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "adb/connection.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/task_group.h"
#include "base/text.h"
#include "discovery/probe.h"
#include "install/install.h"
#include "install/prepare.h"
#include "platform/system.h"

namespace tolvex {
namespace {

constexpr int kModeFile = 0644;
constexpr int kModeScript = 0755;

// Copies the cache file `local` to `remote`. Errors: the file system's when the cache file
// cannot be opened, the push error.
Status pushFile(adb::Adb& a, const std::filesystem::path& local, int64_t size,
                std::string_view remote, int mode, const adb::PushProgress& progress = {}) {
  std::ifstream source(local, std::ios::binary);
  if (!source) return fail(failf("open {}: {}", platform::pathText(local), std::strerror(errno)));
  return a.Push(source, size, remote, mode, progress);
}

// The reboot command, run on a task of its own so that the pass waits for it only so long.
class RebootTask {
 public:
  // Starts "sync; reboot" on `a`; the task keeps its own reference to the connection.
  explicit RebootTask(std::shared_ptr<adb::Adb> a) {
    task_.spawn([this, a = std::move(a)] {
      (void)a->Shell("sync; reboot");
      MutexLock lock(mu_);
      finished_ = true;
      changed_.notifyAll();
    });
  }
  // Waits for the task; the owner closes the connection first, which ends a command still
  // waiting.
  ~RebootTask() { task_.wait(); }
  RebootTask(const RebootTask&) = delete;
  RebootTask& operator=(const RebootTask&) = delete;

  // Waits until the command has returned or `limit` has passed; false when `stop` came first
  // (seen within kStopCheck).
  bool waitFor(std::chrono::milliseconds limit, const StopSignal& stop) EXCLUDES(mu_) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= left.zero()) return true;
      if (finishedWithin(std::min<std::chrono::steady_clock::duration>(left, kStopCheck))) {
        return true;
      }
      // Asked without mu_: the signal may take the registry lock.
      if (stop.requested()) return false;
    }
  }

 private:
  bool finishedWithin(std::chrono::steady_clock::duration d) EXCLUDES(mu_) {
    const auto until = std::chrono::steady_clock::now() + d;
    MutexLock lock(mu_);
    while (!finished_ && changed_.waitUntil(mu_, until)) {
    }
    return finished_;
  }

  Mutex mu_;  // guards finished_; a leaf
  CondVar changed_;
  bool finished_ GUARDED_BY(mu_) = false;
  TaskGroup task_;  // last: its task uses everything above
};

// Steps 8.1 to 8.14 for one package. Returns success also when the package was skipped.
Status installPackage(Speaker& sp, adb::Adb& a, const PackApk& apk, int64_t sdk) {
  if (auto st = sp.checkCancel(); !st) return st;
  if (apk.MinApi > 0 && sdk > 0 && sdk < apk.MinApi) {
    sp.logf("skip {}: needs api {}", apk.Pkg, apk.MinApi);
    return {};
  }
  sp.set([&](SpeakerFields& s) {
    s.Step = InstallStep::apk;
    s.StepArg = apk.Name + " " + apk.VN;
    s.Pct = -1;
    s.Speed.clear();
  });
  auto have = installedVersion(a, apk.Pkg);
  if (!have) return fail(have.error());
  if (*have >= apk.VC) {
    sp.logf("SKIP {} have {}", apk.Pkg, *have);
    return {};
  }
  (void)a.Shell(fmt::format("mkdir -p {}", kWorkDir));

  std::ifstream source(apk.local, std::ios::binary);
  if (!source)
    return fail(failf("open {}: {}", platform::pathText(apk.local), std::strerror(errno)));
  sp.set([](SpeakerFields& s) {
    s.Step = InstallStep::push;
    s.Pct = 0;
  });
  auto pushed = a.Push(source, apk.Size, kRemoteApk, kModeFile, transferProgress(sp));
  source.close();
  if (!pushed) return pushed;

  sp.set([](SpeakerFields& s) {
    s.Step = InstallStep::pm;
    s.Pct = -1;
    s.Speed.clear();
  });
  auto out = a.Shell(fmt::format("pm install -r {} 2>&1; rm {}", kRemoteApk, kRemoteApk));
  if (!out) return fail(out.error());
  std::string said(trimSpace(*out));
  sp.logf("pm install {}: {}", apk.Pkg, said);
  auto has = [&](std::string_view word) { return out->find(word) != std::string::npos; };
  if (!has("Success")) {
    if (has("INCONSISTENT_CERTIFICATES") || has("UPDATE_INCOMPATIBLE")) {
      return fail(fatal(FailCode::sig, apk.Name));
    }
    if (has("INSUFFICIENT_STORAGE")) return fail(fatal(FailCode::space, ""));
    return fail(failf("pm install {}: {}", apk.Pkg, said));
  }
  auto now = installedVersion(a, apk.Pkg);
  int64_t after = now ? *now : -1;
  if (after < apk.VC) return fail(failf("version after install {} < {}", after, apk.VC));
  return {};
}

// Steps 9 and 10: the configuration files.
Status copyFiles(Speaker& sp, adb::Adb& a, const Pack& pack) {
  sp.set([](SpeakerFields& s) {
    s.Step = InstallStep::files;
    s.StepArg.clear();
    s.Pct = -1;
  });
  // A manifest path climbing out of the files directory would let the pack write anywhere on
  // the speaker as root: refuse the pass before anything of this step is copied.
  for (const PackFile& f : pack.Files) {
    if (!safeFilePath(f.Path)) return fail(failf("bad file path: {}", f.Path));
  }
  (void)a.Shell(fmt::format("mkdir -p {}", kRemoteFiles));
  const size_t n = pack.Files.size();
  for (size_t i = 0; i < n; ++i) {
    const PackFile& f = pack.Files[i];
    std::string remote = fmt::format("{}/{}", kRemoteFiles, f.Path);
    if (f.Size > kSizeCheckThreshold) {
      auto ls = a.Shell(fmt::format("ls -l {} 2>/dev/null", shellQuote(remote)));
      if (ls && lsSize(*ls) == f.Size) continue;
    }
    int64_t pct = static_cast<int64_t>((i + 1) * 100 / n);
    sp.set([&](SpeakerFields& s) { s.Pct = pct; });
    std::string dir = remote.substr(0, remote.rfind('/'));
    (void)a.Shell(fmt::format("mkdir -p {}", shellQuote(dir)));
    if (auto st = pushFile(a, f.local, f.Size, remote, kModeFile); !st) return st;
  }
  return {};
}

// Steps 3 to 16 on an open connection.
Status runPass(Installer& in, Speaker& sp, const std::shared_ptr<adb::Adb>& conn, const Pack& pack,
               bool reboot, std::optional<RebootTask>& rebootTask) {
  adb::Adb& a = *conn;
  sp.set([](SpeakerFields& s) { s.Step = InstallStep::info; });
  if (auto st = readInfo(a, sp); !st) return st;
  if (auto st = sp.checkCancel(); !st) return st;

  SpeakerFields id = in.ctx.registry.copy(sp);
  sp.logf("model={} serial={} mac={} sdk={} root={} app={}", id.Model, id.Serial, id.Mac, id.SDK,
          id.Root, id.AppVer);
  if (!pack.supports(id.Model)) return fail(fatal(FailCode::model, id.Model));
  if (!id.Root) return fail(fatal(FailCode::root, ""));

  for (const PackApk& apk : pack.Apks) {
    if (auto st = installPackage(sp, a, apk, id.SDK); !st) return st;
  }
  if (auto st = copyFiles(sp, a, pack); !st) return st;
  if (auto st = pushFile(a, pack.Script.local, pack.Script.Size, kRemoteScript, kModeScript); !st) {
    return st;
  }
  if (auto st = sp.checkCancel(); !st) return st;

  sp.set([](SpeakerFields& s) {
    s.Step = InstallStep::setup;
    s.Pct = -1;
  });
  ScriptOutcome outcome;
  auto ran = a.ShellLines(fmt::format("sh {} {} 2>&1", kRemoteScript, shellQuote(id.Model)),
                          in.timings.scriptIdle,
                          [&](std::string_view line) { scriptLine(sp, outcome, in.ciLine, line); });
  if (!ran) return ran;
  if (!outcome.failure.empty()) return fail(fatal(FailCode::script, outcome.failure));
  if (!outcome.done) return fail("install.sh did not finish");

  if (!reboot) return {};
  sp.set([](SpeakerFields& s) {
    s.Step = InstallStep::reboot;
    s.Sub.clear();
  });
  rebootTask.emplace(conn);
  if (!rebootTask->waitFor(in.timings.rebootWait, installStop(in, sp))) return fail(errCancel());
  return {};
}

}  // namespace

Status installOnce(Installer& in, Speaker& sp, const Pack& pack, bool reboot, int pass) {
  sp.set([&](SpeakerFields& s) {
    s.Step = InstallStep::connect;
    s.StepArg = std::to_string(pass);
    s.Sub.clear();
    s.Pct = -1;
  });
  auto conn =
      connectSpeaker(in.ctx.keys, sp, in.timings.authWait, in.timings.dial, in.ctx.adbTimings);
  if (!conn) {
    if (conn.error().isAuthWait()) return fail(fatal(FailCode::auth, ""));
    return fail(conn.error());
  }
  // Declared before the result so that it is joined only after the connection is closed.
  std::optional<RebootTask> rebootTask;
  Status result = runPass(in, sp, *conn, pack, reboot, rebootTask);
  (*conn)->Close();
  return result;
}

}  // namespace tolvex
