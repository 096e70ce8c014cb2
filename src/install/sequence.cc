// One install pass on one speaker.
#include <algorithm>

#include "adb/connection.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/task_group.h"
#include "base/text.h"
#include "discovery/probe.h"
#include "install/install.h"
#include "install/prepare.h"
#include "install/transfers.h"
#include "pack/cache.h"

namespace tolvex {
namespace {

constexpr int kModeFile = 0644;
constexpr int kModeScript = 0755;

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

// Whether the speaker's SDK is too old for `apk` (a speaker that reported none gets every
// package).
bool tooNew(const PackApk& apk, int64_t sdk) {
  return apk.MinApi > 0 && sdk > 0 && sdk < apk.MinApi;
}

// What the pass knows of one package before its step: the version code on the speaker, and
// the transfer that brings the package file when it is older there.
struct PackagePlan {
  Result<int64_t> have = -1;
  std::optional<size_t> transfer;
};

// The transfer connections a pass asks for: one for each file that could be under way at once,
// no more than kSpeakerConnections - 1.
int transfersWanted(const Pack& pack, int64_t sdk, int64_t partBytes) {
  int64_t pieces = static_cast<int64_t>(pack.Files.size()) + 1;
  for (const PackApk& apk : pack.Apks) {
    if (!tooNew(apk, sdk))
      pieces += std::clamp<int64_t>(apk.Size / partBytes, 1, kSpeakerConnections);
  }
  return static_cast<int>(std::min<int64_t>(pieces, kSpeakerConnections - 1));
}

// Opens a transfer connection to the address the pass's own connection reached, with the key the
// speaker has just allowed, never offering it again.
Transfers::Connect transferConnection(Installer& in, const SpeakerFields& id) {
  std::string address = fmt::format("{}:{}", id.IP, id.Port);
  return [&in, address]() -> Result<std::shared_ptr<adb::Adb>> {
    auto key = adb::loadKey(in.ctx.keys);
    if (!key) return fail(key.error());
    return adb::adbConnect(address, *key, in.timings.dial, in.timings.authWait, in.ctx.adbTimings,
                           adb::KeyOffer::never);
  };
}

// The copy step's progress: Pct counts the package's bytes on the speaker, Speed every byte the
// pass's transfers have moved since the step began. Publishes only what changed.
Transfers::Progress copyProgress(Speaker& sp, int64_t size) {
  struct Shown {
    int64_t pct = -2;
    std::string speed;
    int64_t allAtStart = -1;
  };
  auto shown = std::make_shared<Shown>();
  const auto start = std::chrono::steady_clock::now();
  return [&sp, size, start, shown](int64_t itemBytes, int64_t allBytes) {
    if (shown->allAtStart < 0) shown->allAtStart = allBytes;
    int64_t pct = size > 0 ? std::clamp<int64_t>(itemBytes * 100 / size, 0, 100) : -1;
    std::string rate = speed(allBytes - shown->allAtStart, start);
    if (pct == shown->pct && rate == shown->speed) return;
    shown->pct = pct;
    shown->speed = rate;
    sp.set([&](SpeakerFields& s) {
      s.Pct = pct;
      s.Speed = rate;
    });
  };
}

// One package of the pack, its file brought by `transfers` as `plan` says: its step, its copy,
// its install and the check of its version. Returns success also when it was skipped.
Status installPackage(Speaker& sp, adb::Adb& a, const PackApk& apk, int64_t sdk,
                      const PackagePlan& plan, Transfers& transfers, const StopSignal& stop) {
  if (auto st = sp.checkCancel(); !st) return st;
  if (tooNew(apk, sdk)) {
    sp.logf("skip {}: needs api {}", apk.Pkg, apk.MinApi);
    return {};
  }
  sp.set([&](SpeakerFields& s) {
    s.Step = InstallStep::apk;
    s.StepArg = apk.Name + " " + apk.VN;
    s.Pct = -1;
    s.Speed.clear();
  });
  if (!plan.have) return fail(plan.have.error());
  if (!plan.transfer) {
    sp.logf("SKIP {} have {}", apk.Pkg, *plan.have);
    return {};
  }
  sp.set([](SpeakerFields& s) {
    s.Step = InstallStep::push;
    s.Pct = 0;
  });
  if (auto st = transfers.await(*plan.transfer, stop, copyProgress(sp, apk.Size)); !st) return st;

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

// The version code of every package the speaker may take, asked one after the other until a
// question fails (the packages after it are not asked: the pass ends at that one).
std::vector<PackagePlan> planPackages(adb::Adb& a, const Pack& pack, int64_t sdk) {
  std::vector<PackagePlan> plans(pack.Apks.size());
  for (size_t i = 0; i < pack.Apks.size(); ++i) {
    if (tooNew(pack.Apks[i], sdk)) continue;
    plans[i].have = installedVersion(a, pack.Apks[i].Pkg);
    if (!plans[i].have) break;
  }
  return plans;
}

// The configuration files to copy, queued on `transfers` in the pack's order: their folders
// made, and a file larger than kSizeCheckThreshold left out when the speaker has one of its size.
// The transfer of each file, none for those left out; an error when a path of the pack would
// leave the files folder (then nothing of the step is done).
Result<std::vector<std::optional<size_t>>> queueFiles(adb::Adb& a, const Pack& pack,
                                                      Transfers& transfers) {
  // A manifest path climbing out of the files directory would let the pack write anywhere on
  // the speaker as root: refuse the step before anything of it is copied.
  for (const PackFile& f : pack.Files) {
    if (!safeFilePath(f.Path)) return fail(failf("bad file path: {}", f.Path));
  }
  (void)a.Shell(fmt::format("mkdir -p {}", kRemoteFiles));
  std::vector<std::optional<size_t>> queued;
  for (const PackFile& f : pack.Files) {
    std::string remote = fmt::format("{}/{}", kRemoteFiles, f.Path);
    queued.emplace_back();
    if (f.Size > kSizeCheckThreshold) {
      auto ls = a.Shell(fmt::format("ls -l {} 2>/dev/null", shellQuote(remote)));
      if (ls && lsSize(*ls) == f.Size) continue;
    }
    std::string dir = remote.substr(0, remote.rfind('/'));
    (void)a.Shell(fmt::format("mkdir -p {}", shellQuote(dir)));
    queued.back() = transfers.add({f.local, f.Size, remote, kModeFile, false, true});
  }
  return queued;
}

// The configuration files' step: each awaited in the pack's order.
Status copyFiles(Speaker& sp, const Result<std::vector<std::optional<size_t>>>& queued,
                 Transfers& transfers, const StopSignal& stop) {
  sp.set([](SpeakerFields& s) {
    s.Step = InstallStep::files;
    s.StepArg.clear();
    s.Pct = -1;
  });
  if (!queued) return fail(queued.error());
  const size_t n = queued->size();
  for (size_t i = 0; i < n; ++i) {
    if (!(*queued)[i]) continue;
    int64_t pct = static_cast<int64_t>((i + 1) * 100 / n);
    sp.set([&](SpeakerFields& s) { s.Pct = pct; });
    if (auto st = transfers.await(*(*queued)[i], stop); !st) return st;
  }
  return {};
}

// The pass on its open connection, from the identity to the reboot. Once the speaker is known to
// take the pack, every file the pass copies is queued on transfer connections of its own at once (a
// package only when it is older on the speaker, and at most one beyond the one being installed, so
// that the speaker holds no more than two package files at a time), and each step waits for its
// own.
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

  const StopSignal stop = installStop(in, sp);
  const int64_t partBytes = in.timings.partBytes;
  int connections = in.transferBudget.take(transfersWanted(pack, id.SDK, partBytes));
  Transfers transfers(a, transferConnection(in, id), connections, in.transferBudget, partBytes);
  (void)a.Shell(fmt::format("rm -r {} 2>/dev/null; mkdir -p {}", kRemoteParts, kRemoteParts));

  std::vector<PackagePlan> plans = planPackages(a, pack, id.SDK);
  std::vector<size_t> older;  // the packages to install, in the pack's order
  for (size_t i = 0; i < plans.size(); ++i) {
    const PackApk& apk = pack.Apks[i];
    if (!tooNew(apk, id.SDK) && plans[i].have && *plans[i].have < apk.VC) older.push_back(i);
  }
  size_t queuedPackages = 0;
  auto queuePackage = [&] {
    if (queuedPackages == older.size()) return;
    const PackApk& apk = pack.Apks[older[queuedPackages]];
    plans[older[queuedPackages++]].transfer =
        transfers.add({apk.local, apk.Size, std::string(kRemoteApk), kModeFile, /*staged=*/true,
                       /*mayPart=*/true});
  };
  queuePackage();
  queuePackage();
  auto files = queueFiles(a, pack, transfers);
  size_t script = transfers.add({pack.Script.local, pack.Script.Size, std::string(kRemoteScript),
                                 kModeScript, /*staged=*/false, /*mayPart=*/false});
  if (queuedPackages == older.size()) transfers.seal();

  for (size_t i = 0; i < pack.Apks.size(); ++i) {
    if (auto st = installPackage(sp, a, pack.Apks[i], id.SDK, plans[i], transfers, stop); !st) {
      return st;
    }
    if (!plans[i].transfer) continue;
    // Its file is gone from the speaker: the next but one may come.
    queuePackage();
    if (queuedPackages == older.size()) transfers.seal();
  }
  if (auto st = copyFiles(sp, files, transfers, stop); !st) return st;
  if (auto st = transfers.await(script, stop); !st) return st;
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
  if (!rebootTask->waitFor(in.timings.rebootWait, stop)) return fail(errCancel());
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
