#include "pack/cache.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "pack/http.h"

namespace tolvex {
namespace fs = std::filesystem;
namespace {

constexpr int kTries = 6;
constexpr int kRenameAttempts = 10;
constexpr size_t kHashBuffer = 1 << 20;

bool isHexDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string errnoText() { return std::error_code(errno, std::generic_category()).message(); }

int64_t sizeOr0(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(const char* data, size_t n) {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), data, n) == 1;
  }
  // Adds the whole content of `in`; false when the file could not be read to its end.
  bool updateFrom(std::ifstream& in) {
    std::vector<char> buf(kHashBuffer);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      std::streamsize n = in.gcount();
      if (n <= 0) break;
      update(buf.data(), static_cast<size_t>(n));
    }
    return in.eof();
  }
  // 64 lower-case hex digits, high nibble first; empty when OpenSSL failed.
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), d, &n) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (unsigned i = 0; i < n; ++i) {
      out[2 * i] = kHex[d[i] >> 4];
      out[2 * i + 1] = kHex[d[i] & 0x0f];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

// Feeds a Sha256 from a thread of its own, so hashing a download overlaps with receiving it.
// The owner appends pieces in order with add() and calls finish() before reading the digest.
class ShaPipe {
 public:
  explicit ShaPipe(Sha256& sha) : sha_(sha), thread_([this] { run(); }) {}
  ~ShaPipe() { finish(); }
  ShaPipe(const ShaPipe&) = delete;
  ShaPipe& operator=(const ShaPipe&) = delete;

  void add(std::string_view piece) {
    block_.append(piece);
    if (block_.size() >= kBlock) handOver();
  }

  // Hands over what is left and waits until everything added has been hashed.
  void finish() {
    if (!thread_.joinable()) return;
    if (!block_.empty()) handOver();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  static constexpr size_t kMaxQueued = 8;

  void handOver() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(block_));
    if (!spare_.empty()) {
      block_ = std::move(spare_.back());
      spare_.pop_back();
    }
    block_.clear();
    lock.unlock();
    if (block_.capacity() < kBlock) block_.reserve(kBlock);
    ready_.notify_one();
  }

  void run() {
    for (;;) {
      std::string block;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      sha_.update(block.data(), block.size());
      std::lock_guard lock(mu_);
      spare_.push_back(std::move(block));
    }
  }

  Sha256& sha_;
  std::string block_;  // owner's thread only
  std::mutex mu_;      // guards the three below
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool closed_ = false;
  std::thread thread_;
};

// Renames the verified partial file into place: up to ten attempts, each deleting the cache
// file first, with a pause after every failure.
Result<fs::path> moveIntoPlace(const fs::path& part, const fs::path& cache,
                               std::chrono::milliseconds pause) {
  std::error_code ec;
  for (int i = 0; i < kRenameAttempts; ++i) {
    removeQuietly(cache);
    fs::rename(part, cache, ec);
    if (!ec) return cache;
    std::this_thread::sleep_for(pause);
  }
  return fail(fmt::format("rename {} {}: {}", part.string(), cache.string(), ec.message()));
}

// One try of download: request, copy the body into the partial file, check and rename.
Result<fs::path> tryOnce(const PackTimings& timings, const std::string& url,
                         const std::string& sha256, int64_t size, const fs::path& cache,
                         const Progress& progress) {
  const fs::path part = fs::path(cache) += ".part";
  int64_t have = sizeOr0(part);
  if (size > 0 && have > size) {
    removeQuietly(part);
    have = 0;
  }

  pack::HttpGet req;
  req.url = url;
  req.userAgent = std::string(kUserAgent);
  req.idleLimit = timings.idleLimit;
  if (have > 0) req.headers.push_back(fmt::format("Range: bytes={}-", have));

  std::ofstream file;
  file.rdbuf()->pubsetbuf(nullptr, 0);  // each piece goes to the file as one write
  std::optional<Error> refused;         // status or open failure: no copy was made
  std::string writeErr;
  // The digest of the partial file's content, kept up to date as pieces are appended, so the
  // check after the copy need not read the file again.
  Sha256 sha;
  bool shaTracks = true;
  std::optional<ShaPipe> pipe;
  req.onHead = [&](int status) {
    std::ios::openmode mode = std::ios::binary | std::ios::out;
    if (status == 206 && have > 0) {
      mode |= std::ios::app;
      std::ifstream prefix(part, std::ios::binary);
      shaTracks = prefix.is_open() && sha.updateFrom(prefix);
    } else if (status == 200) {
      mode |= std::ios::trunc;
      have = 0;
    } else {
      if (status == 416) removeQuietly(part);
      refused = failf("{}: HTTP {}", url, status);
      return false;
    }
    errno = 0;
    file.open(part, mode);
    if (!file.is_open()) {
      refused = failf("open {}: {}", part.string(), errnoText());
      return false;
    }
    pipe.emplace(sha);
    return true;
  };
  req.onBody = [&](std::string_view piece) {
    errno = 0;
    file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!file) {
      writeErr = fmt::format("write {}: {}", part.string(), errnoText());
      return false;
    }
    pipe->add(piece);
    have += static_cast<int64_t>(piece.size());
    if (progress) progress(have, size);
    return true;
  };

  pack::HttpOutcome out = pack::httpGet(req);
  file.close();
  if (pipe) pipe->finish();
  if (!out.responded) return fail(failf("{}: {}", url, out.error));
  if (refused) return fail(*refused);
  if (!writeErr.empty()) return fail(failf("{}: {} ({}/{} bytes)", url, writeErr, have, size));
  if (!out.error.empty()) return fail(failf("{}: {} ({}/{} bytes)", url, out.error, have, size));

  std::string got = shaTracks ? sha.hex() : fileSha(part);
  if (got != sha256) {
    removeQuietly(part);
    return fail(failf("{}: checksum mismatch ({} bytes)", url, have));
  }
  return moveIntoPlace(part, cache, timings.renamePause);
}

}  // namespace

std::string fileSha(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return {};
  Sha256 sha;
  sha.updateFrom(in);
  return sha.hex();
}

std::string speed(int64_t bytes, std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::time_point now) {
  double secs = std::chrono::duration<double>(now - start).count();
  if (secs < 0.2) return {};
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0 / secs);
}

Result<fs::path> download(PackState& state, const std::string& url, const std::string& sha256,
                          int64_t size, const fs::path& dir, const Progress& progress) {
  if (!isHexDigest(sha256)) return fail(failf("{}: bad sha256 digest", url));
  std::lock_guard lock(state.fileLocks.forDigest(sha256));

  const fs::path cache = dir / sha256;
  if (fileSha(cache) == sha256) return cache;
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows in the file operations below

  Error last;
  for (int k = 0; k < kTries; ++k) {
    if (k > 0) std::this_thread::sleep_for(state.timings.retryPauseStep * k);
    Result<fs::path> got = tryOnce(state.timings, url, sha256, size, cache, progress);
    if (got) return got;
    last = std::move(got.error());
  }
  return fail(std::move(last));
}

}  // namespace tolvex
