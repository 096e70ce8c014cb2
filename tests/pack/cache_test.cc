// The verified download cache: cache hits, resume with Range, the status rules, the idle limit,
// the digest check and the retry policy, each against a real release server on loopback, over
// HTTP and over HTTPS; then fileSha and speed.
#include "pack/cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pack_fixture.h"

namespace tolvex::testing {
namespace {

constexpr size_t kBig = 300 * 1024 + 123;  // several 64 KiB pieces and a short last one
// The idle limit in tests of stalled bodies: far above a healthy gap between pieces.
constexpr std::chrono::milliseconds kStallIdle = 800ms;

// Records every progress call.
struct Calls {
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> calls;
  Progress fn() {
    return [this](int64_t have, int64_t size) {
      std::lock_guard lock(mu);
      calls.emplace_back(have, size);
    };
  }
};

class DownloadTest : public PackTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    PackTest::SetUp();
    content_ = randomBytes(kBig, 7);
    sha_ = packserver::sha256Hex(content_);
    writeAll(tmp_ / "site" / "files" / "big.bin", content_);
    server_ = &serve("site", GetParam());
    url_ = server_->base() + "/files/big.bin";
    cache_ = tmp_ / "cache";
  }

  fs::path cacheFile() const { return cache_ / sha_; }
  fs::path partFile() const { return cache_ / (sha_ + ".part"); }
  std::vector<packserver::SeenRequest> fileRequests() const {
    return server_->requests("/files/big.bin");
  }
  Result<fs::path> get(Calls* calls = nullptr, int64_t size = kBig) {
    return download(*state_, url_, sha_, size, cache_, calls ? calls->fn() : Progress{});
  }
  void expectCached() {
    EXPECT_EQ(readAll(cacheFile()), content_);
    EXPECT_FALSE(fs::exists(partFile()));
  }

  std::string content_, sha_, url_;
  fs::path cache_;
  packserver::PackServer* server_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Scheme, DownloadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST_P(DownloadTest, FetchesIntoTheCacheUnderTheDigest) {
  Calls calls;
  auto path = get(&calls);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, cacheFile());
  expectCached();
  auto seen = fileRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].range, "");
  EXPECT_EQ(seen[0].userAgent, "Sorvane-Tolvex/1.1.3");
  ASSERT_FALSE(calls.calls.empty());
  int64_t prev = 0;
  for (auto [have, size] : calls.calls) {
    EXPECT_EQ(size, static_cast<int64_t>(kBig));
    EXPECT_GT(have, prev);
    EXPECT_LE(have - prev, 65536) << "pieces of at most 64 KiB";
    prev = have;
  }
  EXPECT_EQ(prev, static_cast<int64_t>(kBig));
}

TEST_P(DownloadTest, ALargeFileIsVerifiedWhetherFetchedWholeOrResumed) {
  const std::string large = randomBytes(5 * 1024 * 1024 + 4321, 11);
  const std::string sha = packserver::sha256Hex(large);
  writeAll(tmp_ / "site" / "files" / "large.bin", large);
  const std::string url = server_->base() + "/files/large.bin";
  struct Case {
    const char* name;
    size_t prefix;
  };
  const Case kCases[] = {{"whole", 0}, {"resumed", 2 * 1024 * 1024 + 17}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    if (c.prefix > 0) writeAll(cache_ / (sha + ".part"), large.substr(0, c.prefix));
    auto path = download(*state_, url, sha, static_cast<int64_t>(large.size()), cache_);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(readAll(*path), large);
  }
  auto seen = server_->requests("/files/large.bin");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].range, fmt::format("bytes={}-", 2 * 1024 * 1024 + 17));
}

TEST_P(DownloadTest, ResumesAValidPrefixAnswered206) {
  writeAll(partFile(), content_.substr(0, 1000));
  Calls calls;
  auto path = get(&calls);
  ASSERT_TRUE(path) << path.error().message;
  expectCached();
  auto seen = fileRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].range, "bytes=1000-");
  ASSERT_FALSE(calls.calls.empty());
  EXPECT_GT(calls.calls.front().first, 1000);
  EXPECT_LE(calls.calls.front().first, 1000 + 65536);
  EXPECT_EQ(calls.calls.back().first, static_cast<int64_t>(kBig));
}

TEST_P(DownloadTest, StartsOverWhenARangeIsAnswered200) {
  writeAll(partFile(), std::string(1000, 'x'));  // not even a valid prefix
  server_->pushFault("/files/big.bin", {.ignoreRange = true});
  Calls calls;
  auto path = get(&calls);
  ASSERT_TRUE(path) << path.error().message;
  expectCached();
  auto seen = fileRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].range, "bytes=1000-");
  ASSERT_FALSE(calls.calls.empty());
  EXPECT_LE(calls.calls.front().first, 65536) << "counted from 0, not from the prefix";
}

TEST_P(DownloadTest, DeletesThePartialFileOn416AndStartsOver) {
  writeAll(partFile(), content_.substr(0, 1000));
  server_->pushFault("/files/big.bin", {.answer416 = true});
  auto start = std::chrono::steady_clock::now();
  auto path = get();
  ASSERT_TRUE(path) << path.error().message;
  expectCached();
  auto seen = fileRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].range, "bytes=1000-");
  EXPECT_EQ(seen[1].range, "") << "the next try downloads from 0";
  EXPECT_GE(std::chrono::steady_clock::now() - start, state_->timings.retryPauseStep);
}

TEST_P(DownloadTest, DeletesAPartialFileLongerThanTheManifestSize) {
  writeAll(partFile(), content_ + "tail");
  auto path = get();
  ASSERT_TRUE(path) << path.error().message;
  expectCached();
  auto seen = fileRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].range, "");
}

TEST_P(DownloadTest, WithoutAManifestSizeALongPartialFileIsResumedAndPctIsUnknown) {
  writeAll(partFile(), content_.substr(0, 5000));
  Calls calls;
  auto path = get(&calls, 0);
  ASSERT_TRUE(path) << path.error().message;
  expectCached();
  ASSERT_EQ(fileRequests().size(), 1u);
  EXPECT_EQ(fileRequests()[0].range, "bytes=5000-");
  for (auto [have, size] : calls.calls) EXPECT_EQ(size, 0);
}

TEST_P(DownloadTest, ABrokenBodyKeepsItsBytesAndTheNextTryResumesExactlyThere) {
  struct Case {
    const char* name;
    packserver::Fault fault;
  };
  const Case kCases[] = {
      {"stall", {.stallAfter = 100000}},
      {"drop", {.dropAfter = 70000}},
  };
  retime([&](PackTimings& t) { t.idleLimit = kStallIdle; });
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    server_->clearFaults();
    size_t before = fileRequests().size();
    server_->pushFault("/files/big.bin", c.fault);
    Calls calls;
    auto path = get(&calls);
    ASSERT_TRUE(path) << path.error().message;
    expectCached();
    auto seen = fileRequests();
    ASSERT_EQ(seen.size(), before + 2);
    int64_t cut = c.fault.stallAfter >= 0 ? c.fault.stallAfter : c.fault.dropAfter;
    EXPECT_EQ(seen[before].range, "");
    EXPECT_EQ(seen[before + 1].range, fmt::format("bytes={}-", cut));
  }
}

TEST_P(DownloadTest, EveryTryStallingEndsWithTheBytesHeldInTheError) {
  const int64_t piece = 40000;
  retime([&](PackTimings& t) { t.idleLimit = kStallIdle; });
  server_->setFault("/files/big.bin", {.stallAfter = piece});
  auto path = get();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message,
            fmt::format("{}: no data for 800ms ({}/{} bytes)", url_, 6 * piece, kBig));
  auto seen = fileRequests();
  ASSERT_EQ(seen.size(), 6u);
  for (size_t k = 0; k < seen.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(seen[k].range, k == 0 ? "" : fmt::format("bytes={}-", k * piece));
  }
  EXPECT_EQ(readAll(partFile()), content_.substr(0, 6 * piece)) << "kept for a later download";
  EXPECT_FALSE(fs::exists(cacheFile()));
}

// A stop ends the download wherever it waits, at once, with the fatal "cancel", and leaves what
// arrived in the partial file and the digest's lock free, for whoever downloads the file next.
TEST_P(DownloadTest, AStopEndsEveryWaitWithCancel) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    bool lockHeld;      // another download of the digest holds its lock
    int64_t partBytes;  // what the partial file holds after the stop
  };
  const Case cases[] = {
      {"during a try",
       [&] {
         retime([&](PackTimings& t) { t.idleLimit = 60s; });
         server_->pushFault("/files/big.bin", {.stallAfter = 100000, .stallFor = 60s});
       },
       false, 100000},
      {"between two tries",
       [&] {
         retime([&](PackTimings& t) { t.retryPauseStep = 60s; });
         server_->pushFault("/files/big.bin", {.status = 503});
       },
       false, 0},
      {"waiting for another download of the file", {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    if (c.setUp) c.setUp();
    TimedMutex& digestMu = state_->fileLocks.forDigest(sha_);
    if (c.lockHeld) digestMu.lock();
    std::stop_source stop;
    size_t asked = fileRequests().size();
    std::atomic<std::chrono::steady_clock::time_point> stoppedAt{};
    std::jthread stopper([&] {
      if (!c.lockHeld) waitFor([&] { return fileRequests().size() > asked; }, 10s);
      std::this_thread::sleep_for(100ms);  // into the stall, the pause or the lock's wait
      stoppedAt = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    auto path = download(*state_, url_, sha_, kBig, cache_, {}, stop.get_token());
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_LT(returned - stoppedAt.load(), 1s);
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().isFatal());
    EXPECT_EQ(path.error().code, FailCode::cancel);
    EXPECT_EQ(path.error().message, "cancel ");
    EXPECT_EQ(fs::exists(partFile()) ? fs::file_size(partFile()) : 0, c.partBytes);
    if (c.lockHeld) {
      digestMu.unlock();
      EXPECT_EQ(fileRequests().size(), asked) << "nothing was asked while the lock was held";
    }
    // The lock is free: the next download takes it and resumes the partial file.
    retime([](PackTimings& t) { t = PackTest::timings(); });
    server_->clearFaults();
    auto again = get();
    ASSERT_TRUE(again) << again.error().message;
    expectCached();
    EXPECT_EQ(fileRequests().back().range,
              c.partBytes > 0 ? fmt::format("bytes={}-", c.partBytes) : "");
  }
}

TEST_P(DownloadTest, ADigestThatNeverMatchesMakesSixFullTriesAndLeavesNothing) {
  retime([&](PackTimings& t) { t.retryPauseStep = 40ms; });
  std::string wrong = packserver::sha256Hex("something else");
  auto start = std::chrono::steady_clock::now();
  auto path = download(*state_, url_, wrong, kBig, cache_);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, fmt::format("{}: checksum mismatch ({} bytes)", url_, kBig));
  auto seen = fileRequests();
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& r : seen) EXPECT_EQ(r.range, "") << "each try starts over";
  EXPECT_GE(took, 15 * state_->timings.retryPauseStep) << "pauses of 1+2+3+4+5 steps";
  EXPECT_FALSE(fs::exists(cache_ / wrong));
  EXPECT_FALSE(fs::exists(cache_ / (wrong + ".part")));
}

TEST_P(DownloadTest, ABodyLongerThanTheListedSizeEndsEachTryBeforeItIsWritten) {
  const int64_t listed = kBig / 2;
  Calls calls;
  auto path = get(&calls, listed);
  ASSERT_FALSE(path);
  const std::string& why = path.error().message;
  EXPECT_TRUE(why.starts_with(url_ + ": body longer than the listed size (")) << why;
  EXPECT_TRUE(why.ends_with(fmt::format("/{} bytes)", listed))) << why;
  auto seen = fileRequests();
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& r : seen) EXPECT_EQ(r.range, "") << "nothing of a wrong answer is resumed";
  ASSERT_FALSE(calls.calls.empty());
  for (auto [have, size] : calls.calls) EXPECT_LE(have, listed);
  EXPECT_FALSE(fs::exists(partFile()));
  EXPECT_FALSE(fs::exists(cacheFile()));
}

TEST_P(DownloadTest, ADigestInCapitalsNamesTheSameLowerCaseCacheFile) {
  std::string upper = sha_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string mixed = sha_;
  for (size_t i = 0; i < mixed.size(); i += 2) {
    mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  }
  auto path = download(*state_, url_, upper, kBig, cache_);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, cacheFile());
  expectCached();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cache_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{sha_}) << "named in lower case";
  EXPECT_EQ(fileRequests().size(), 1u);
  for (const std::string& digest : {sha_, upper, mixed}) {
    SCOPED_TRACE(digest);
    auto again = download(*state_, url_, digest, kBig, cache_);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, cacheFile());
  }
  EXPECT_EQ(fileRequests().size(), 1u) << "every spelling finds the verified file";
}

TEST_P(DownloadTest, AServerThatNeverAnswersIsBoundedByTheIdleLimit) {
  retime([&](PackTimings& t) { t.idleLimit = kStallIdle; });
  server_->setFault("/files/big.bin", {.delay = 20s});
  auto start = std::chrono::steady_clock::now();
  auto path = get();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, url_ + ": no data for 800ms");
  EXPECT_EQ(fileRequests().size(), 6u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_P(DownloadTest, StatusErrors) {
  struct Case {
    const char* name;
    packserver::Fault fault;
    int status;
  };
  const Case kCases[] = {
      {"not found", {.status = 404}, 404},
      {"206 to a request without Range", {.status = 206}, 206},
      {"server error", {.status = 500}, 500},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_->setFault("/files/big.bin", c.fault);
    size_t before = fileRequests().size();
    auto path = get();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, fmt::format("{}: HTTP {}", url_, c.status));
    EXPECT_EQ(fileRequests().size(), before + 6);
    EXPECT_FALSE(fs::exists(cacheFile()));
  }
}

TEST_P(DownloadTest, NoServerGivesTheClientsError) {
  std::string url = deadBase() + "/files/big.bin";
  auto path = download(*state_, url, sha_, kBig, cache_);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().message.starts_with(url + ": Failed to connect to 127.0.0.1"))
      << path.error().message;
}

TEST_P(DownloadTest, ARedirectKeepsTheRange) {
  writeAll(partFile(), content_.substr(0, 2000));
  writeAll(tmp_ / "site" / "files" / "moved.bin", content_);
  server_->pushFault("/files/big.bin", {.redirect = "/files/moved.bin"});
  auto path = get();
  ASSERT_TRUE(path) << path.error().message;
  expectCached();
  auto moved = server_->requests("/files/moved.bin");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].range, "bytes=2000-");
  EXPECT_EQ(moved[0].userAgent, "Sorvane-Tolvex/1.1.3");
}

// A download sent on to another port of this computer (the local page's, say) is refused before
// a request goes there; every try ends so, and nothing is kept.
TEST_P(DownloadTest, ARedirectToAnotherPortOfThisComputerIsRefused) {
  auto& other = serve("site", GetParam());
  server_->setFault("/files/big.bin", {.redirect = other.base() + "/files/big.bin"});
  auto path = get();
  ASSERT_FALSE(path);
  EXPECT_EQ(
      path.error().message,
      fmt::format("{}: redirect to this computer refused (127.0.0.1:{})", url_, other.port()));
  EXPECT_EQ(other.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(cacheFile()));
  EXPECT_FALSE(fs::exists(partFile()));
}

TEST_P(DownloadTest, AGoodCacheFileIsUsedWithoutARequest) {
  writeAll(cacheFile(), content_);
  Calls calls;
  auto path = get(&calls);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, cacheFile());
  EXPECT_EQ(fileRequests().size(), 0u);
  EXPECT_TRUE(calls.calls.empty());
}

TEST_P(DownloadTest, AnAlteredCacheFileIsFetchedAgainAndReplaced) {
  std::string altered = content_;
  altered[1234] ^= 0x01;
  writeAll(cacheFile(), altered);
  auto path = get();
  ASSERT_TRUE(path) << path.error().message;
  expectCached();
  EXPECT_EQ(fileRequests().size(), 1u);
}

TEST_P(DownloadTest, TwoConcurrentDownloadsOfOneDigestMakeOneRequest) {
  // The first answer waits a while, so the second caller arrives while it is in flight.
  server_->pushFault("/files/big.bin", {.delay = 500ms});
  Result<fs::path> first, second;
  Calls secondCalls;
  std::thread a([&] { first = get(); });
  ASSERT_TRUE(waitFor([&] { return fileRequests().size() == 1; }));
  std::thread b([&] { second = get(&secondCalls); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*first, *second);
  expectCached();
  EXPECT_EQ(fileRequests().size(), 1u);
  EXPECT_TRUE(secondCalls.calls.empty()) << "the second found the verified cache file";
}

TEST_P(DownloadTest, ABadDigestTextFailsAtOnceAndTouchesNothing) {
  for (std::string bad : {std::string(""), sha_.substr(1), sha_ + "0", "../" + sha_.substr(3),
                          sha_.substr(0, 63) + "g", sha_.substr(0, 62) + "/x"}) {
    SCOPED_TRACE(bad);
    auto path = download(*state_, url_, bad, kBig, cache_);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, url_ + ": bad sha256 digest");
  }
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_EQ(fileRequests().size(), 0u);
}

TEST_F(PackTest, AnHttpsDownloadIsNeverRedirectedToHttp) {
  std::string content = randomBytes(100000, 5);
  writeAll(tmp_ / "site" / "files" / "f.bin", content);
  auto& plain = serve("site");
  auto& tls = serve("site", true);
  tls.setFault("/files/f.bin", {.redirect = plain.base() + "/files/f.bin"});
  std::string url = tls.base() + "/files/f.bin";
  auto path = download(*state_, url, packserver::sha256Hex(content), 100000, tmp_ / "cache");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, url + ": Protocol \"http\" not supported or disabled in libcurl");
  EXPECT_EQ(tls.requests().size(), 6u);
  EXPECT_EQ(plain.requests().size(), 0u);
}

TEST(FileSha, DigestsContentOrGivesEmptyText) {
  auto dir = fs::temp_directory_path() / ("tolvex-filesha-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string big = randomBytes(3 * 1024 * 1024 + 17, 3);  // spans several read buffers
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const Case kCases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"big", big, packserver::sha256Hex(big)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writeAll(dir / c.name, c.content);
    EXPECT_EQ(fileSha(dir / c.name), c.want);
  }
  EXPECT_EQ(fileSha(dir / "missing"), "");
  fs::remove_all(dir);
}

TEST(Speed, MebibytesPerSecondWithOneDecimal) {
  using std::chrono::milliseconds;
  auto t0 = std::chrono::steady_clock::now();
  struct Case {
    int64_t bytes;
    milliseconds elapsed;
    std::string want;
  };
  const Case kCases[] = {
      {1048576, milliseconds(100), ""},     {1048576, milliseconds(199), ""},
      {1048576, milliseconds(1000), "1.0"}, {3145728, milliseconds(2000), "1.5"},
      {0, milliseconds(500), "0.0"},        {104857600, milliseconds(250), "400.0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(speed(c.bytes, t0, t0 + c.elapsed), c.want);
  }
}

}  // namespace
}  // namespace tolvex::testing
