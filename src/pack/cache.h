// The verified download cache: every file named by a manifest is stored in the cache directory
// under its SHA-256 digest, and only after that digest has been checked.
//
// Cache file:   <dir>/<digest>       complete and verified; only ever made by a rename
// Partial file: <dir>/<digest>.part  bytes received so far; kept across tries and restarts
//
// File names come from the digest alone, and only a digest of exactly 64 hexadecimal digits is
// accepted, so nothing in a manifest can name a path outside the cache directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/stop.h"
#include "base/version.h"
#include "pack/pack.h"

namespace tolvex {

// The version text of this program, as sent in the download User-Agent.
inline constexpr std::string_view kUserAgent = "Sorvane-Tolvex/" TOLVEX_VERSION;

// Called on the downloading thread after each piece written: bytes of the file now held (those
// already in the partial file included) and the expected size.
using Progress = std::function<void(int64_t have, int64_t size)>;

// Brings the file with digest `sha256` into `dir` and returns the cache file's path. The digest
// is compared without regard to case; the cache file is named by its lower-case form.
//
// `url` is absolute. `size` is the manifest's size (0 or less when unknown); it bounds the
// partial file and appears in progress and error texts, but only the digest decides whether the
// file is good. A cache file whose content already has the digest is returned at once, without
// a request and without progress. Otherwise up to six tries, with pauses of 1..5 times
// timings.retryPauseStep before the second to sixth; each resumes the partial file with a Range
// request when it holds bytes (206 appends, 200 starts over, 416 deletes it), ends when no byte
// arrives for timings.idleLimit, and renames the partial file into place only after its digest
// matched. When `size` is positive, a body that would take the file past it ends the try at
// once: the piece that would pass it is not written, the partial file is deleted, and the error
// is "<url>: body longer than the listed size (<have>/<size> bytes)"; so the file never holds
// more than `size` bytes and progress never passes `size`. Returns the last try's error after six
// failures: "<url>: <client error>", "<url>: HTTP <status>", "<url>: <error> (<have>/<size>
// bytes)", "<url>: checksum mismatch (<have> bytes)", or a file system error.
//
// Holds state.fileLocks' mutex of the lower-case digest for the whole call, so a second caller for
// the same digest waits and then finds the cache file. Fails at once, touching nothing, when
// `sha256` is not 64 hexadecimal digits. The caller must not hold the registry lock or packMu;
// `progress` may take the registry lock. Any thread.
//
// Every wait of the call (for the digest's lock, a try's exchange, the pauses between tries and
// renames) ends within kStopCheck once `stop` is requested, and the call then fails with
// errCancel(). The partial file keeps what arrived and the lock is released, so a caller that
// waits for the same digest (another speaker's install) goes on with the download from there.
Result<std::filesystem::path> download(PackState& state, const std::string& url,
                                       const std::string& sha256, int64_t size,
                                       const std::filesystem::path& dir,
                                       const Progress& progress = {}, const StopSignal& stop = {});

// SHA-256 of the file's content as 64 lower-case hex digits; empty when the file cannot be
// opened. A read error part-way gives the digest of what was read.
std::string fileSha(const std::filesystem::path& path);

// Transfer speed of `bytes` moved since `start`, in MiB/s with one decimal ("1.5"); empty when
// less than 0.2 s have passed.
std::string speed(int64_t bytes, std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace tolvex
