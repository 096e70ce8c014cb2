// Shared fixture of the release pack tests: a fresh temporary folder per test, a test CA made
// once per process and trusted through CURL_CA_BUNDLE, release servers on loopback, and a
// PackState with timings short enough for tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "pack/pack.h"
#include "pack_folder.h"
#include "pack_server.h"
#include "support/files.h"
#include "support/process.h"
#include "test_ca.h"

namespace tolvex::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `n` bytes that repeat no 64 KiB piece, so a wrong offset changes the digest.
inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class PackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    caDir_ =
        new fs::path(fs::temp_directory_path() / ("tolvex-pack-ca-" + std::to_string(::getpid())));
    std::string why;
    auto trusted = packserver::makeTestCa(*caDir_, "trusted", &why);
    ASSERT_TRUE(trusted) << why;
    auto stranger = packserver::makeTestCa(*caDir_, "stranger", &why);
    ASSERT_TRUE(stranger) << why;
    trusted_ = new packserver::TestCa(*trusted);
    stranger_ = new packserver::TestCa(*stranger);
    // The client trusts the test CA only, in place of the system's store.
    ::setenv("CURL_CA_BUNDLE", trusted_->caCert.c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*caDir_, ec);
    delete caDir_;
    delete trusted_;
    delete stranger_;
  }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (auto& c : name) {
      if (c == '/') c = '_';
    }
    tmp_ = fs::temp_directory_path() / ("tolvex-pack-" + std::to_string(::getpid())) / name;
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    rebuild({});
  }

  // A fresh state with these base URLs and the current timings (the suites' short ones at first).
  void rebuild(std::vector<std::string> bases) {
    PackTimings t = state_ ? state_->timings : timings();
    state_ = std::make_unique<PackState>(std::move(bases), t);
  }
  // A fresh state with the current base URLs and the timings `change` makes of the current ones.
  void retime(const std::function<void(PackTimings&)>& change) {
    PackTimings t = state_->timings;
    change(t);
    state_ = std::make_unique<PackState>(state_->serverBases, t);
  }

  // The suites' short pauses and limits.
  static PackTimings timings() {
    PackTimings t;
    t.manifestLimit = 5s;
    t.refreshAfterSuccess = 100ms;
    t.refreshAfterFailure = 50ms;
    t.retryPauseStep = 20ms;
    // Long enough never to end a healthy try on a busy machine; tests of stalls shorten it.
    t.idleLimit = 5s;
    t.renamePause = 10ms;
    return t;
  }

  void TearDown() override {
    servers_.clear();
    std::error_code ec;
    fs::remove_all(tmp_.parent_path(), ec);
  }

  // A server on `folder` (under tmp_), over TLS with the trusted CA when `tls`.
  packserver::PackServer& serve(const std::string& folder, bool tls = false) {
    std::optional<packserver::TlsFiles> files;
    if (tls) files = trusted_->server;
    servers_.push_back(std::make_unique<packserver::PackServer>(tmp_ / folder, files));
    EXPECT_TRUE(servers_.back()->ok());
    return *servers_.back();
  }

  // An https server whose certificate comes from a CA the client does not trust.
  packserver::PackServer& serveUntrusted(const std::string& folder) {
    servers_.push_back(std::make_unique<packserver::PackServer>(tmp_ / folder, stranger_->server));
    EXPECT_TRUE(servers_.back()->ok());
    return *servers_.back();
  }

  // A loopback base URL where nothing listens.
  std::string deadBase() {
    packserver::PackServer gone(tmp_);
    std::string base = gone.base();
    gone.stop();
    return base;
  }

  inline static fs::path* caDir_ = nullptr;
  inline static packserver::TestCa* trusted_ = nullptr;
  inline static packserver::TestCa* stranger_ = nullptr;
  fs::path tmp_;
  std::unique_ptr<PackState> state_;  // built from its settings, rebuilt to change them
  std::vector<std::unique_ptr<packserver::PackServer>> servers_;
};

}  // namespace tolvex::testing
