// The pack-server program: started as the demo starts it, on a pack folder, it answers the
// manifest fetch and the downloads of the pack.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "pack/cache.h"
#include "pack_fixture.h"

namespace tolvex::testing {
namespace {

// Runs `argv` with its standard output on a pipe; killed and reaped on destruction.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) std::fclose(out_);
  }
  // The next line of its output without the line feed; empty at the end.
  std::string line() {
    char buf[512];
    if (out_ == nullptr || std::fgets(buf, sizeof buf, out_) == nullptr) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST_F(PackTest, ProgramServesAPackFolder) {
  const char* build = std::getenv("TOLVEX_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  packserver::PackSpec layout;
  layout.ver = "7.0";
  layout.apks.push_back(
      {"vn.velorin.karaoke", "Karaoke", 70, "7.0", 0, {"karaoke.apk", randomBytes(150000, 9), ""}});
  layout.script = packserver::FileSpec{"setup.sh", "echo @DONE\n", ""};
  packserver::writePackFolder(tmp_ / "site", layout);

  Child server({std::string(build) + "/pack-server", "-dir", (tmp_ / "site").string()});
  std::string first = server.line();
  const std::string prefix = "pack-server: serving " + (tmp_ / "site").string() + " at ";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  std::string base = first.substr(prefix.size());
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;

  rebuild({base});
  auto pack = fetchPack(*state_);
  ASSERT_TRUE(pack) << pack.error().message;
  EXPECT_EQ(pack->Ver, "7.0");
  const PackApk& apk = pack->Apks.at(0);
  auto path = download(*state_, pack->abs(apk.URL), apk.Sha256, apk.Size, tmp_ / "cache");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(readAll(*path), layout.apks[0].file.content);
}

}  // namespace
}  // namespace tolvex::testing
