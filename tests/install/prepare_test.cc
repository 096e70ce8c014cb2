// The install's preparation of a pack: a fresh manifest and every file it names in the download
// cache, with the download progress published on the speaker's record; against a real release
// server on loopback.
#include "install/prepare.h"

#include <gtest/gtest.h>

#include "pack/pack_fixture.h"

namespace tolvex::testing {
namespace {

class PreparePackTest : public PackTest {
 protected:
  void SetUp() override {
    PackTest::SetUp();
    spec_.ver = "4.2";
    spec_.apks.push_back({"vn.velorin.karaoke",
                          "Karaoke",
                          10,
                          "1.0",
                          0,
                          {"karaoke.apk", randomBytes(200000, 1), ""}});
    spec_.apks.push_back(
        {"vn.velorin.mixer", "Mixer", 3, "0.3", 0, {"mixer.apk", randomBytes(70000, 2), ""}});
    spec_.files.push_back({"a.cfg", "alpha=1\n", "conf/a.cfg"});
    spec_.files.push_back({"b.cfg", "beta=2\n", "conf/sub/b.cfg"});
    spec_.script = packserver::FileSpec{"setup.sh", "#!/system/bin/sh\necho @DONE\n", ""};
  }

  // Writes the pack and serves it; the state's only base is that server.
  packserver::PackServer& publish() {
    packserver::writePackFolder(tmp_ / "site", spec_);
    auto& s = serve("site");
    rebuild({s.base()});
    return s;
  }

  // A speaker whose every set is recorded (the registry's listener is told of each set of a
  // busy record with a support code).
  std::shared_ptr<Speaker> recordedSpeaker() {
    auto sp = reg_.make("10.0.0.9", 5555);
    sp->update([&](SpeakerFields& s) {
      s.State = "busy";
      s.CiCode = "K1";
    });
    return sp;
  }

  struct Step {
    std::string step, arg;
    int64_t pct;
    std::string speed;
  };
  struct Recorder : ProgressListener {
    explicit Recorder(std::vector<Step>& steps) : steps(steps) {}
    void progressed(Speaker& s) override {
      SpeakerFields f = s.registry().copy(s);
      steps.push_back({std::string(f.Step.text()), f.StepArg, f.Pct, f.Speed});
    }
    std::vector<Step>& steps;
  };
  packserver::PackSpec spec_;
  std::vector<Step> steps_;
  Recorder recorder_{steps_};
  Registry reg_{&recorder_};
};

TEST_F(PreparePackTest, DownloadsEveryFileAndPublishesPackageProgress) {
  auto& server = publish();
  auto sp = recordedSpeaker();
  auto pack = preparePack(*state_, *sp, tmp_ / "cache");
  ASSERT_TRUE(pack) << pack.error().message;
  EXPECT_EQ(pack->Ver, "4.2");
  ASSERT_EQ(pack->Apks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(readAll(pack->Apks[i].local), spec_.apks[i].file.content);
    EXPECT_EQ(pack->Apks[i].local.parent_path(), tmp_ / "cache");
  }
  EXPECT_EQ(readAll(pack->Files[1].local), "beta=2\n");
  EXPECT_EQ(readAll(pack->Script.local), spec_.script->content);
  std::string log = reg_.logText(*sp);
  EXPECT_NE(log.find("pack 4.2\n"), std::string::npos) << log;

  // Per package: "download" with its name at 0, then progress up to 100; at the end the step
  // without name or percentage.
  ASSERT_GE(steps_.size(), 5u);
  EXPECT_EQ(steps_.front().step, "download");
  EXPECT_EQ(steps_.front().arg, "Karaoke");
  EXPECT_EQ(steps_.front().pct, 0);
  std::vector<std::string> names;
  int64_t last = -1;
  for (size_t i = 0; i + 1 < steps_.size(); ++i) {
    const auto& s = steps_[i];
    EXPECT_EQ(s.step, "download");
    if (names.empty() || names.back() != s.arg) {
      names.push_back(s.arg);
      EXPECT_EQ(s.pct, 0) << s.arg;
      last = 0;
      continue;
    }
    EXPECT_GE(s.pct, last);
    last = s.pct;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Karaoke", "Mixer"}));
  EXPECT_EQ(last, 100);
  const auto& end = steps_.back();
  EXPECT_EQ(end.step, "download");
  EXPECT_EQ(end.arg, "");
  EXPECT_EQ(end.pct, -1);
  EXPECT_EQ(end.speed, "");

  // Every file once, in manifest order, after the manifest.
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/tolvex/pack.json", "/files/karaoke.apk", "/files/mixer.apk",
                                      "/files/a.cfg", "/files/b.cfg", "/files/setup.sh"}));

  // A second preparation finds everything in the cache: only the manifest is asked.
  steps_.clear();
  auto again = preparePack(*state_, *sp, tmp_ / "cache");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(server.requests().size(), paths.size() + 1);
  ASSERT_EQ(steps_.size(), 3u) << "two package steps at 0 and the closing step";
  EXPECT_EQ(steps_[1].arg, "Mixer");
  EXPECT_EQ(steps_[1].pct, 0);
}

TEST_F(PreparePackTest, StopsAtTheFirstFileThatCannotBeVerified) {
  spec_.files[0].sha256 = packserver::sha256Hex("not this");
  auto& server = publish();
  auto sp = recordedSpeaker();
  auto pack = preparePack(*state_, *sp, tmp_ / "cache");
  ASSERT_FALSE(pack);
  EXPECT_EQ(pack.error().message,
            fmt::format("{}/files/a.cfg: checksum mismatch (8 bytes)", server.base()));
  EXPECT_EQ(server.requests("/files/b.cfg").size(), 0u);
  EXPECT_EQ(server.requests("/files/setup.sh").size(), 0u);
}

TEST_F(PreparePackTest, ReturnsTheManifestError) {
  auto& server = publish();
  server.setFault("/tolvex/pack.json", {.status = 503});
  auto sp = recordedSpeaker();
  auto pack = preparePack(*state_, *sp, tmp_ / "cache");
  ASSERT_FALSE(pack);
  EXPECT_EQ(pack.error().message, "pack.json: http 503 <nil>");
  EXPECT_TRUE(steps_.empty());
  EXPECT_EQ(reg_.logText(*sp), "");
}

TEST_F(PreparePackTest, WithoutSizeThePercentageIsUnknown) {
  spec_.apks[0].file.size = 0;
  publish();
  auto sp = recordedSpeaker();
  auto pack = preparePack(*state_, *sp, tmp_ / "cache");
  ASSERT_TRUE(pack) << pack.error().message;
  ASSERT_GE(steps_.size(), 2u);
  EXPECT_EQ(steps_[0].pct, 0);
  EXPECT_EQ(steps_[1].arg, "Karaoke");
  EXPECT_EQ(steps_[1].pct, -1);
}

}  // namespace
}  // namespace tolvex::testing
