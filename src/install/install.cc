// The install of one speaker: passes, outcome, the saved log, and the local API actions.
#include "install/install.h"

#include <fstream>

#include "discovery/probe.h"
#include "pack/cache.h"
#include "platform/system.h"
#include "platform/time.h"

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

void finishFailed(Speaker& sp, const std::string& code, const std::string& arg) {
  int64_t end = unixNow();
  sp.set([&](Speaker& s) {
    s.State = "fail";
    s.Err = code;
    s.ErrArg = arg;
    s.End = end;
  });
}

}  // namespace

void install(Installer& in, const std::shared_ptr<Speaker>& speaker, bool reboot) {
  Speaker& sp = *speaker;
  int64_t start = unixNow();
  sp.set([&](Speaker& s) {
    s.State = "busy";
    s.Err.clear();
    s.ErrArg.clear();
    s.Start = start;
    s.End = 0;
    s.Pct = -1;
  });

  std::optional<Pack> pack;
  std::optional<Error> last;
  for (int pass = 1; pass <= kPasses; ++pass) {
    if (pass == 1) {
      sp.set([](Speaker& s) {
        s.Step = "pack";
        s.StepArg.clear();
        s.Sub.clear();
        s.Pct = -1;
      });
    }
    if (!pack) {
      auto prepared = preparePack(in.pack, sp, in.cacheDir);
      if (prepared) {
        pack = std::move(*prepared);
      } else {
        sp.logf("pack: {}", prepared.error());
        last = prepared.error();
      }
    }
    if (pack) {
      Status result = installOnce(in, sp, *pack, reboot, pass);
      if (result) {
        auto vn = appVersionOf(*pack);
        int64_t end = unixNow();
        sp.set([&](Speaker& s) {
          s.State = "done";
          s.Step = "done";
          s.StepArg.clear();
          s.Sub.clear();
          s.Pct = -1;
          s.End = end;
          s.Upgrades = 0;
          if (vn) s.AppVer = *vn;
        });
        sp.logf("PASS");
        saveLog(in, sp);
        return;
      }
      const Error& e = result.error();
      if (e.isFatal()) {
        finishFailed(sp, e.code, e.arg);
        sp.logf("FAIL {}", e);
        saveLog(in, sp);
        return;
      }
      sp.logf("error (attempt {}): {}", pass, e);
      last = e;
      if (pass < kPasses) {
        sp.set([&](Speaker& s) {
          s.Step = "retry";
          s.StepArg = std::to_string(pass + 1);
          s.Pct = -1;
        });
      }
    }
    if (pass == kPasses) break;
    std::this_thread::sleep_for(in.timings.passPause);
  }

  std::string code = pack ? "net" : "pack";
  std::string text = last ? last->message : std::string();
  finishFailed(sp, code, text);
  sp.logf("FAIL {} {}", code, text);
  saveLog(in, sp);
}

std::filesystem::path saveLog(Installer& in, Speaker& sp) {
  std::string text, ip;
  {
    std::lock_guard lock(in.registry.speakersMu);
    text = sp.log;
    ip = sp.IP;
  }
  std::error_code ec;
  std::filesystem::create_directories(in.logDir, ec);
  if (!ec) platform::setMode(in.logDir, 0755);

  for (char& c : ip) {
    if (c == '.') c = '-';
  }
  std::tm tm = platform::localTime(std::time(nullptr));
  std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::filesystem::path path = fmt::format("{}/{}_{}.log", in.logDir.string(), ip, stamp);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  platform::setMode(path, 0644);
  return path;
}

bool apiInstall(Installer& in, const std::string& ip, std::string_view rebootParam) {
  bool reboot = rebootParam != "0";
  std::shared_ptr<Speaker> sp;
  {
    std::lock_guard lock(in.registry.speakersMu);
    auto it = in.registry.speakers.find(ip);
    if (it == in.registry.speakers.end() || it->second->State == "busy") return false;
    sp = it->second;
    sp->State = "busy";
    sp->cancel = false;
    const std::string& st = sp->CiSt;
    if (st != "run" && st != "go" && st != "wait" && st != "new") {
      sp->CiCode.clear();
      sp->CiSt.clear();
      sp->CiMsg.clear();
    }
  }
  in.spawn([&in, sp, reboot] { install(in, sp, reboot); });
  return true;
}

std::optional<std::string> apiLog(Registry& registry, const std::string& ip) {
  std::lock_guard lock(registry.speakersMu);
  auto it = registry.speakers.find(ip);
  if (it == registry.speakers.end()) return std::nullopt;
  return it->second->log;
}

}  // namespace tolvex
