// The install's use of the release pack: a fresh manifest with every file it names brought into
// the download cache, and the progress a download publishes on the speaker's record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/error.h"
#include "base/stop.h"
#include "pack/pack.h"
#include "speakers/registry.h"

namespace tolvex {

// Called on the downloading thread with the bytes received so far and the expected total (a
// download's progress, pack/cache.h).
using TransferProgress = std::function<void(int64_t done, int64_t total)>;

// The progress of one package's download as published on `speaker` (a copy's comes from the
// pass's transfers, install/transfers.h): each call sets Pct (done * 100 / total, or -1 when the
// total is not known) and Speed (since this function was called) with one `set`. The caller must
// not hold the registry lock.
TransferProgress transferProgress(Speaker& speaker);

// Prepares a pack for one install of `speaker`: fetches a fresh manifest (fetchPack), logs
// "pack <ver>", downloads and verifies every package (publishing Step "download", StepArg the
// package's Name, Pct 0, then Pct and Speed as it arrives), then, after publishing Step
// "download" with StepArg, Pct and Speed emptied, every configuration file and the setup
// script, into `cacheDir`. Returns the manifest with every `local` set, owned by the caller; or
// the first error met. Runs on the install's thread; takes the registry lock through set and
// logf, and download locks; the caller holds no lock. Once `stop` is requested, the manifest
// fetch or the download under way ends within kStopCheck, and the result is errCancel().
Result<Pack> preparePack(PackState& state, Speaker& speaker, const std::filesystem::path& cacheDir,
                         const StopSignal& stop = {});

}  // namespace tolvex
