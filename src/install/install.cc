// The install of one speaker: passes, outcome, the saved log, and the local API action.
#include "install/install.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/clock.h"
#include "base/scope.h"
#include "discovery/probe.h"
#include "install/prepare.h"
#include "platform/system.h"

namespace tolvex {
namespace {

// The VN of the last package entry of the speaker application, or nullopt.
std::optional<std::string> appVersionOf(const Pack& pack) {
  std::optional<std::string> vn;
  for (const PackApk& apk : pack.Apks) {
    if (apk.Pkg == kSpeakerAppPackage) vn = apk.VN;
  }
  return vn;
}

// The start of an install is one change, so that it is one progress line for the support
// staff: "busy" with the last outcome cleared, and the first step.
void publishStart(Speaker& sp, int64_t start) {
  sp.set([&](SpeakerFields& s) {
    s.State = SpeakerState::busy;
    s.Err.clear();
    s.ErrArg.clear();
    s.Start = start;
    s.End = 0;
    s.Step = InstallStep::pack;
    s.StepArg.clear();
    s.Sub.clear();
    s.Pct = -1;
  });
}

void publishRetry(Speaker& sp, int nextPass) {
  sp.set([&](SpeakerFields& s) {
    s.Step = InstallStep::retry;
    s.StepArg = std::to_string(nextPass);
    s.Pct = -1;
  });
}

// The end of every install: publishes the outcome, logs its line and saves the log. A log that
// could not be saved is told of where the user (the page's log) and the support staff (the
// process log) find it.
void finish(Installer& in, Speaker& sp, const std::function<void(SpeakerFields&)>& outcome,
            std::string_view line) {
  sp.set(outcome);
  sp.logf("{}", line);
  auto saved = saveLog(in, sp);
  if (saved) return;
  sp.logf("log not saved: {}", saved.error());
  in.note(fmt::format("log of {} not saved: {}", sp.ip(), saved.error()));
}

// The text of the system's error `e` (an errno value), as the system words it.
std::string systemError(int e) { return std::generic_category().message(e); }

// Writes `text` to `path`, replacing it; the system's reason when it could not write all of it.
Status writeWhole(const std::filesystem::path& path, const std::string& text) {
  std::FILE* f = platform::openFile(path, "wb");
  if (f == nullptr)
    return fail(fmt::format("{}: {}", platform::pathText(path), systemError(errno)));
  bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  written = std::fflush(f) == 0 && written;
  int e = written ? 0 : errno;
  bool closed = std::fclose(f) == 0;
  if (written && !closed) e = errno;
  if (written && closed) return {};
  return fail(fmt::format("{}: {}", platform::pathText(path), systemError(e != 0 ? e : EIO)));
}

void finishDone(Installer& in, Speaker& sp, const Pack& pack) {
  auto vn = appVersionOf(pack);
  int64_t end = in.ctx.now();
  auto done = [&](SpeakerFields& s) {
    s.State = SpeakerState::done;
    s.Step = InstallStep::done;
    s.StepArg.clear();
    s.Sub.clear();
    s.Pct = -1;
    s.End = end;
    s.Upgrades = 0;
    if (vn) s.AppVer = *vn;
  };
  finish(in, sp, done, "PASS");
}

// For a fatal error the line reads "FAIL " and its message, which is code, blank, arg.
void finishFailed(Installer& in, Speaker& sp, FailCode code, const std::string& arg) {
  int64_t end = in.ctx.now();
  auto failed = [&](SpeakerFields& s) {
    s.State = SpeakerState::fail;
    s.Err = code;
    s.ErrArg = arg;
    s.End = end;
  };
  finish(in, sp, failed, fmt::format("FAIL {} {}", code, arg));
}

}  // namespace

StopSignal installStop(Installer& in, Speaker& speaker) {
  return StopSignal(in.ctx.tasks.stopToken(), [&speaker] { return !speaker.checkCancel(); });
}

void install(Installer& in, const std::shared_ptr<Speaker>& speaker, bool reboot) {
  Speaker& sp = *speaker;
  in.transferBudget.enter();
  ScopeExit leave([&in] { in.transferBudget.leave(); });
  publishStart(sp, in.ctx.now());
  const StopSignal stop = installStop(in, sp);

  std::optional<Pack> pack;
  std::optional<Error> last;
  for (int pass = 1; pass <= kPasses; ++pass) {
    if (!pack) {
      auto prepared = preparePack(in.ctx.pack, sp, in.cacheDir, stop);
      if (prepared) {
        pack = std::move(*prepared);
      } else if (prepared.error().isFatal()) {
        return finishFailed(in, sp, prepared.error().code, prepared.error().arg);
      } else {
        sp.logf("pack: {}", prepared.error());
        last = prepared.error();
      }
    }
    if (pack) {
      Status result = installOnce(in, sp, *pack, reboot, pass);
      if (result) return finishDone(in, sp, *pack);
      const Error& e = result.error();
      if (e.isFatal()) return finishFailed(in, sp, e.code, e.arg);
      sp.logf("error (attempt {}): {}", pass, e);
      last = e;
      if (pass < kPasses) publishRetry(sp, pass + 1);
    }
    if (pass == kPasses) break;
    if (!sleepUnlessStopped(stop, in.timings.passPause)) {
      return finishFailed(in, sp, FailCode::cancel, "");
    }
  }
  finishFailed(in, sp, pack ? FailCode::net : FailCode::pack, last ? last->message : std::string());
}

Result<std::filesystem::path> saveLog(Installer& in, Speaker& sp) {
  std::string text = in.ctx.registry.logText(sp);
  std::string ip = sp.ip();
  std::error_code ec;
  if (std::filesystem::exists(in.logDir, ec) && !std::filesystem::is_directory(in.logDir, ec)) {
    return fail(fmt::format("{} is not a folder", platform::pathText(in.logDir)));
  }
  std::filesystem::create_directories(in.logDir, ec);
  if (ec) return fail(fmt::format("{}: {}", platform::pathText(in.logDir), ec.message()));
  platform::setMode(in.logDir, 0755);

  for (char& c : ip) {
    if (c == '.') c = '-';
  }
  std::tm tm = localTime(static_cast<std::time_t>(in.ctx.now()));
  std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::filesystem::path path = in.logDir / fmt::format("{}_{}.log", ip, stamp);
  if (auto w = writeWhole(path, text); !w) return std::unexpected(w.error());
  platform::setMode(path, 0644);
  return path;
}

bool apiInstall(Installer& in, const std::string& ip, std::string_view rebootParam) {
  bool reboot = rebootParam != "0";
  std::shared_ptr<Speaker> sp = in.ctx.registry.claimForInstall(InstallAsk::fromPage(ip));
  if (!sp) return false;
  in.ctx.tasks.spawn([&in, sp, reboot] { install(in, sp, reboot); });
  return true;
}

}  // namespace tolvex
