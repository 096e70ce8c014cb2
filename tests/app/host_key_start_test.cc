// The host key at start-up: read, or on a first run made, on a task of its own while the page
// comes up, before any speaker connection asks for it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <sstream>

#include "adb/key.h"
#include "app/app.h"
#include "support/files.h"
#include "support/process.h"
#include "support/running_app.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class HostKeyStartTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = tolvex::testing::tempDir("hostkey-start"); }
  void TearDown() override { app_.stop(); }

  void start() {
    // An unused loopback port as the server: the refresher never leaves the machine.
    ASSERT_EQ(app_.start(tolvex::testing::appEnv(base_, out_),
                         {"-nobrowser", "-base", "http://127.0.0.1:1"}),
              std::nullopt);
    // Serving for sure before the test goes on, so that stop() finds a server to stop.
    auto cli = app_.client();
    ASSERT_TRUE(tolvex::testing::waitFor([&] { return static_cast<bool>(cli.Get("/api/hello")); }));
  }

  fs::path keyFile() const { return fs::path(base_) / "Sorvane-Tolvex" / adb::kKeyFileName; }

  // The key the App holds, once it holds one; empty until then.
  adb::RsaKey heldKey() { return app_->context().keys.heldKeyForTest(); }

  std::string base_;
  std::ostringstream out_;
  tolvex::testing::RunningApp app_;
};

TEST_F(HostKeyStartTest, FirstRunMakesTheKeyWithoutAConnection) {
  start();
  ASSERT_TRUE(tolvex::testing::waitFor([&] { return !heldKey().empty(); }, 30s));
  adb::RsaKey held = heldKey();
  EXPECT_EQ(held.bits(), 2048);
  // The file holds the key the App uses.
  adb::HostKeys fromFile(keyFile());
  auto loaded = adb::loadKey(fromFile);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(adb::adbPublicKey(*loaded), adb::adbPublicKey(held));
}

TEST_F(HostKeyStartTest, AnExistingKeyIsReadAndKeptAsItIs) {
  adb::HostKeys made(keyFile());
  auto key = adb::loadKey(made);
  ASSERT_TRUE(key);
  std::string before = tolvex::testing::readAll(keyFile());
  start();
  ASSERT_TRUE(tolvex::testing::waitFor([&] { return !heldKey().empty(); }, 30s));
  EXPECT_EQ(adb::adbPublicKey(heldKey()), adb::adbPublicKey(*key));
  EXPECT_EQ(tolvex::testing::readAll(keyFile()), before);
}

}  // namespace
}  // namespace tolvex
