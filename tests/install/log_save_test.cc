// An install whose log cannot be saved: the folder for the logs is a file, or the disk is full (a
// tmpfs of 16 KiB, filled, mounted on it). The program runs in-process on loopback with a
// simulated speaker and a release server. The test mounts, so it runs in a mount namespace of
// its own (tests/support/in-mountns.sh).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "app/app.h"
#include "pack_folder.h"
#include "pack_server.h"
#include "speaker-sim/sim.h"
#include "support/files.h"
#include "support/process.h"
#include "support/running_app.h"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvex::testing::readAll;
using tolvex::testing::textOf;
using tolvex::testing::waitFor;
using tolvex::testing::writeAll;

// Whether this process has a mount namespace of its own, not that of the process that started
// it (ctest, or a shell).
bool inOwnMountNamespace() {
  struct stat mine {};
  struct stat parent {};
  std::string parentNs = "/proc/" + std::to_string(::getppid()) + "/ns/mnt";
  if (::stat("/proc/self/ns/mnt", &mine) != 0 || ::stat(parentNs.c_str(), &parent) != 0) {
    return false;
  }
  return mine.st_ino != parent.st_ino;
}

// Fills the file system of `dir` until it has no room left.
void fill(const fs::path& dir) {
  std::FILE* f = std::fopen((dir / "filler").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
}

class LogSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inOwnMountNamespace())
        << "the test mounts file systems: run it through tests/support/in-mountns.sh";
    work_ = fs::path(tolvex::testing::tempDir("log-save"));
    packserver::PackSpec layout;
    layout.ver = "7.1";
    fs::path apk = work_ / "karaoke.apk";
    ASSERT_TRUE(
        sim::writePackageFile(apk, {"vn.velorin.karaoke", 130, "1.3.0", "velorin", 0}, 20000));
    layout.apks.push_back(
        {"vn.velorin.karaoke", "Karaoke", 130, "1.3.0", 0, {"karaoke.apk", readAll(apk), ""}});
    layout.files.push_back({"a.conf", "alpha=1\n", "a.conf"});
    layout.script = packserver::FileSpec{"install.sh", "#!/bin/sh\necho '@DONE'\n", ""};
    packserver::writePackFolder(work_ / "pack", layout);
    server_ = std::make_unique<packserver::PackServer>(work_ / "pack");
    ASSERT_TRUE(server_->ok());
    sim::SimOptions o;
    o.listenHost = "127.0.0.30";
    o.root = work_ / "speaker";
    sim_ = std::make_unique<sim::SpeakerSim>(o);
    ASSERT_TRUE(sim_->start().has_value());
  }

  void TearDown() override {
    stopApp();
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    sim_.reset();
    if (server_) server_->stop();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  fs::path dataDir() const { return work_ / "home" / "Sorvane-Tolvex"; }

  void startApp() {
    AppEnv env = tolvex::testing::appEnv(work_ / "home", out_);
    env.err = &out_;
    tolvex::testing::shortenInstallWaits(env);
    ASSERT_EQ(app_.start(env, {"-nobrowser", "-base", server_->base()}), std::nullopt);
  }

  void stopApp() { app_.stop(); }

  std::string state(const std::string& ip) {
    auto doc = nlohmann::json::parse(textOf(app_.get("/api/state")), nullptr, false);
    if (!doc.is_object()) return "";
    for (auto& s : doc["speakers"]) {
      if (s["ip"] == ip) return s["state"];
    }
    return "";
  }

  // Mounts a tmpfs of 16 KiB on `dir` and fills it.
  void fullDisk(const fs::path& dir) {
    fs::create_directories(dir);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
    mounted_ = dir;
    fill(dir);
  }

  fs::path work_;
  std::ostringstream out_;
  std::unique_ptr<packserver::PackServer> server_;
  std::unique_ptr<sim::SpeakerSim> sim_;
  tolvex::testing::RunningApp app_;
  fs::path mounted_;
};

// The install ends as it would have; the speaker's log, which the page shows, and the process
// log each say that the log was not saved, and what is wrong.
TEST_F(LogSaveTest, ALogThatCannotBeSavedIsToldOfInTheSpeakersLogAndTheProcessLog) {
  const fs::path logs = dataDir() / "logs";
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::string why;  // a regular expression
  };
  const Case cases[] = {
      {"the logs folder is a file",
       [&] {
         fs::create_directories(dataDir());
         writeAll(logs, "not a folder");
       },
       std::regex_replace(logs.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
           " is not a folder"},
      {"the disk is full", [&] { fullDisk(logs); },
       std::regex_replace(logs.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
           R"(/127-0-0-30_\d{8}-\d{6}\.log: No space left on device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    startApp();
    ASSERT_EQ(textOf(app_.post("/api/add?ip=" + sim_->address())), "ok");
    ASSERT_TRUE(waitFor([&] { return state("127.0.0.30") == "found"; }, 10s));
    ASSERT_EQ(textOf(app_.post("/api/install?ip=127.0.0.30&reboot=0")), "ok");
    ASSERT_TRUE(waitFor(
        [&] {
          std::string st = state("127.0.0.30");
          return st == "done" || st == "fail";
        },
        30s));
    EXPECT_EQ(state("127.0.0.30"), "done");

    std::string log = app_.logOf("127.0.0.30");
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(\d\d:\d\d:\d\d PASS\n\d\d:\d\d:\d\d log not saved: )" + c.why + "\n$")))
        << log.substr(log.size() > 300 ? log.size() - 300 : 0);
    std::string appLog = readAll(dataDir() / "app.log");
    EXPECT_TRUE(std::regex_search(
        appLog, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log of 127\.0\.0\.30 not saved: )" +
                           c.why + "\n")))
        << appLog;

    stopApp();
    if (!mounted_.empty()) {
      ASSERT_EQ(::umount2(mounted_.c_str(), MNT_DETACH), 0);
    }
    mounted_.clear();
    fs::remove_all(work_ / "home");
  }
}

}  // namespace
}  // namespace tolvex
