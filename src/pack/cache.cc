#include "pack/cache.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/bounded_queue.h"
#include "base/task_group.h"
#include "pack/http.h"
#include "platform/system.h"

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

// `hex` with its letters in lower case, the form fileSha gives and cache files are named by.
std::string lowerHex(std::string_view hex) {
  std::string out(hex);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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

// Feeds a Sha256 from a task of its own, so hashing a download overlaps with receiving it.
// The owner appends pieces in order with add() and calls finish() before reading the digest.
class ShaPipe {
 public:
  explicit ShaPipe(Sha256& sha) : sha_(sha) {
    hasher_.spawn([this] { run(); });
  }
  ~ShaPipe() { finish(); }
  ShaPipe(const ShaPipe&) = delete;
  ShaPipe& operator=(const ShaPipe&) = delete;

  void add(std::string_view piece) {
    block_.append(piece);
    if (block_.size() >= kBlock) handOver();
  }

  // Hands over what is left and waits until everything added has been hashed.
  void finish() {
    if (finished_) return;
    finished_ = true;
    if (!block_.empty()) handOver();
    blocks_.close();
    hasher_.wait();
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  static constexpr size_t kMaxQueued = 8;

  // Queues the block being filled and goes on with a spare one, or a new one.
  void handOver() {
    blocks_.push(std::move(block_));
    block_ = spares_.tryPop().value_or(std::string());
    block_.clear();
    if (block_.capacity() < kBlock) block_.reserve(kBlock);
  }

  void run() {
    while (auto block = blocks_.pop()) {
      sha_.update(block->data(), block->size());
      spares_.push(std::move(*block));
    }
  }

  Sha256& sha_;
  std::string block_;      // the owner's: filled by add()
  bool finished_ = false;  // the owner's
  BoundedQueue<std::string> blocks_{kMaxQueued};
  // Blocks hashed, for the owner to fill again. A new block is made only when none is spare, so
  // no more than kMaxQueued + 2 exist (queued, being hashed, being filled) and a hashed one
  // always finds room here.
  BoundedQueue<std::string> spares_{kMaxQueued + 2};
  TaskGroup hasher_;  // last: its task uses everything above
};

// Renames the verified partial file into place: up to ten attempts, each deleting the cache
// file first, with a pause after every failure (cut short by `stop`: the caller then sees it).
Result<fs::path> moveIntoPlace(const fs::path& part, const fs::path& cache,
                               std::chrono::milliseconds pause, const StopSignal& stop) {
  std::error_code ec;
  for (int i = 0; i < kRenameAttempts; ++i) {
    removeQuietly(cache);
    fs::rename(part, cache, ec);
    if (!ec) return cache;
    if (!sleepUnlessStopped(stop, pause)) break;
  }
  return fail(fmt::format("rename {} {}: {}", platform::pathText(part), platform::pathText(cache),
                          ec.message()));
}

// The partial file of one try. The head of the answer opens it, every piece of the body is
// appended to it, and its digest is kept up to date as pieces arrive, so the check after the copy
// need not read the file again.
class PartialFile {
 public:
  PartialFile(fs::path path, int64_t have, int64_t size, const Progress& progress)
      : path_(std::move(path)), have_(have), size_(size), progress_(progress) {
    file_.rdbuf()->pubsetbuf(nullptr, 0);  // each piece goes to the file as one write
  }

  // Opens the file for an answer of `status`: 206 appends to the bytes already there (hashing
  // them first), 200 starts over, any other status refuses the answer (416 also deletes the
  // file). False when the copy must not start; refused() then says why.
  bool open(int status, const std::string& url) {
    std::ios::openmode mode = std::ios::binary | std::ios::out;
    if (status == 206 && have_ > 0) {
      mode |= std::ios::app;
      std::ifstream prefix(path_, std::ios::binary);
      shaTracks_ = prefix.is_open() && sha_.updateFrom(prefix);
    } else if (status == 200) {
      mode |= std::ios::trunc;
      have_ = 0;
    } else {
      if (status == 416) removeQuietly(path_);
      refused_ = failf("{}: HTTP {}", url, status);
      return false;
    }
    errno = 0;
    file_.open(path_, mode);
    if (!file_.is_open()) {
      refused_ = failf("open {}: {}", platform::pathText(path_), errnoText());
      return false;
    }
    pipe_.emplace(sha_);
    return true;
  }

  // Appends one piece of the body and reports progress. False when the write failed, or when
  // the piece would take the file past a known size (nothing of it is written then).
  bool append(std::string_view piece) {
    if (size_ > 0 && have_ + static_cast<int64_t>(piece.size()) > size_) {
      tooLong_ = true;
      writeErr_ = "body longer than the listed size";
      return false;
    }
    errno = 0;
    file_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!file_) {
      writeErr_ = fmt::format("write {}: {}", platform::pathText(path_), errnoText());
      return false;
    }
    pipe_->add(piece);
    have_ += static_cast<int64_t>(piece.size());
    if (progress_) progress_(have_, size_);
    return true;
  }

  // Closes the file and waits until everything appended has been hashed.
  void close() {
    file_.close();
    if (pipe_) pipe_->finish();
  }

  // Why the answer was refused (status or open failure: no copy was made).
  const std::optional<Error>& refused() const { return refused_; }
  const std::string& writeError() const { return writeErr_; }
  // The answer brought more bytes than the manifest lists: it is not the listed file.
  bool tooLong() const { return tooLong_; }
  int64_t have() const { return have_; }
  // The digest of the whole file; read from the file when the prefix could not be hashed.
  std::string digest() { return shaTracks_ ? sha_.hex() : fileSha(path_); }

 private:
  fs::path path_;
  int64_t have_;
  int64_t size_;
  const Progress& progress_;
  std::ofstream file_;
  Sha256 sha_;
  bool shaTracks_ = true;
  std::optional<ShaPipe> pipe_;
  std::optional<Error> refused_;
  std::string writeErr_;
  bool tooLong_ = false;
};

// The bytes of an earlier partial file that a try may resume from: none when it is larger than
// the file can be (it is then deleted).
int64_t resumableBytes(const fs::path& part, int64_t size) {
  int64_t have = sizeOr0(part);
  if (size > 0 && have > size) {
    removeQuietly(part);
    return 0;
  }
  return have;
}

// The GET of one try, asking for the rest of the file when `have` bytes are already there.
pack::HttpGet fileRequest(const std::string& url, int64_t have, const PackTimings& timings) {
  pack::HttpGet req;
  req.url = url;
  req.userAgent = std::string(kUserAgent);
  req.idleLimit = timings.idleLimit;
  if (have > 0) req.headers.push_back(fmt::format("Range: bytes={}-", have));
  return req;
}

// The error of an exchange that did not bring the whole body into the file, if any.
std::optional<Error> copyError(const pack::HttpOutcome& out, const PartialFile& file,
                               const std::string& url, int64_t size) {
  if (!out.responded) return failf("{}: {}", url, out.error);
  if (file.refused()) return *file.refused();
  if (!file.writeError().empty()) {
    return failf("{}: {} ({}/{} bytes)", url, file.writeError(), file.have(), size);
  }
  if (!out.error.empty()) return failf("{}: {} ({}/{} bytes)", url, out.error, file.have(), size);
  return std::nullopt;
}

// One try of download: request, copy the body into the partial file, check and rename.
Result<fs::path> tryOnce(const PackTimings& timings, const std::string& url,
                         const std::string& sha256, int64_t size, const fs::path& cache,
                         const Progress& progress, const StopSignal& stop) {
  const fs::path part = fs::path(cache) += ".part";
  int64_t have = resumableBytes(part, size);
  PartialFile file(part, have, size, progress);
  pack::HttpGet req = fileRequest(url, have, timings);
  req.onHead = [&](int status) { return file.open(status, url); };
  req.onBody = [&](std::string_view piece) { return file.append(piece); };
  req.stop = stop;
  pack::HttpOutcome out = pack::httpGet(req);
  file.close();
  if (file.tooLong()) removeQuietly(part);
  if (auto e = copyError(out, file, url, size)) return fail(*e);

  if (file.digest() != sha256) {
    removeQuietly(part);
    return fail(failf("{}: checksum mismatch ({} bytes)", url, file.have()));
  }
  return moveIntoPlace(part, cache, timings.renamePause, stop);
}

// Takes `mu`, or gives up once `stop` is requested (false).
bool lockUnlessStopped(TimedMutex& mu, const StopSignal& stop) TRY_ACQUIRE(true, mu);
bool lockUnlessStopped(TimedMutex& mu, const StopSignal& stop) {
  for (;;) {
    if (stop.requested()) return false;
    if (mu.tryLockFor(kStopCheck)) return true;
  }
}

// The download of a digest whose lock `digestMu` the caller holds: the one guard of the
// digest's cache and partial files, which only this function writes.
Result<fs::path> downloadLocked(TimedMutex& digestMu, PackState& state, const std::string& url,
                                const std::string& digest, int64_t size, const fs::path& dir,
                                const Progress& progress, const StopSignal& stop)
    REQUIRES(digestMu);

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
                          int64_t size, const fs::path& dir, const Progress& progress,
                          const StopSignal& stop) {
  if (!isHexDigest(sha256)) return fail(failf("{}: bad sha256 digest", url));
  // Hex digits are the same in either case: a digest written in capitals names the same file,
  // under the same lock and the same lower-case cache name.
  const std::string digest = lowerHex(sha256);
  TimedMutex& digestMu = state.fileLocks.forDigest(digest);
  if (!lockUnlessStopped(digestMu, stop)) return fail(errCancel());
  Result<fs::path> got = downloadLocked(digestMu, state, url, digest, size, dir, progress, stop);
  digestMu.unlock();
  return got;
}

namespace {

Result<fs::path> downloadLocked([[maybe_unused]] TimedMutex& digestMu, PackState& state,
                                const std::string& url, const std::string& digest, int64_t size,
                                const fs::path& dir, const Progress& progress,
                                const StopSignal& stop) {
  const fs::path cache = dir / digest;
  if (fileSha(cache) == digest) return cache;
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows in the file operations below

  Error last;
  for (int k = 0; k < kTries; ++k) {
    if (k > 0 && !sleepUnlessStopped(stop, state.timings.retryPauseStep * k)) break;
    Result<fs::path> got = tryOnce(state.timings, url, digest, size, cache, progress, stop);
    if (got) return got;
    if (stop.requested()) break;
    last = std::move(got.error());
  }
  if (stop.requested()) return fail(errCancel());
  return fail(std::move(last));
}

}  // namespace

}  // namespace tolvex
