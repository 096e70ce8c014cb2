#include "install/prepare.h"

#include <algorithm>
#include <chrono>

#include "pack/cache.h"

namespace tolvex {
namespace {

// Brings one file of the manifest into the cache and notes where it is.
template <class Item>
Status fetchInto(PackState& state, const Pack& pack, Item& item,
                 const std::filesystem::path& cacheDir, const StopSignal& stop,
                 const TransferProgress& progress = {}) {
  auto path = download(state, pack.abs(item.URL), item.Sha256, item.Size, cacheDir, progress, stop);
  if (!path) return fail(path.error());
  item.local = *path;
  return {};
}

}  // namespace

TransferProgress transferProgress(Speaker& speaker) {
  const auto start = std::chrono::steady_clock::now();
  return [&speaker, start](int64_t done, int64_t total) {
    // Within 0..100 whatever a peer made of `done`.
    int64_t pct = total > 0 ? std::clamp<int64_t>(done * 100 / total, 0, 100) : -1;
    std::string rate = speed(done, start);
    speaker.set([&](SpeakerFields& s) {
      s.Pct = pct;
      s.Speed = rate;
    });
  };
}

Result<Pack> preparePack(PackState& state, Speaker& speaker, const std::filesystem::path& cacheDir,
                         const StopSignal& stop) {
  Result<Pack> got = fetchPack(state, stop);
  if (!got && stop.requested()) return fail(errCancel());
  if (!got) return got;
  Pack& pack = *got;
  speaker.logf("pack {}", pack.Ver);

  for (PackApk& apk : pack.Apks) {
    speaker.set([&](SpeakerFields& s) {
      s.Step = InstallStep::download;
      s.StepArg = apk.Name;
      s.Pct = 0;
    });
    if (auto st = fetchInto(state, pack, apk, cacheDir, stop, transferProgress(speaker)); !st) {
      return fail(st.error());
    }
  }

  speaker.set([](SpeakerFields& s) {
    s.Step = InstallStep::download;
    s.StepArg.clear();
    s.Pct = -1;
    s.Speed.clear();
  });
  for (PackFile& f : pack.Files) {
    if (auto st = fetchInto(state, pack, f, cacheDir, stop); !st) return fail(st.error());
  }
  if (auto st = fetchInto(state, pack, pack.Script, cacheDir, stop); !st) return fail(st.error());
  return got;
}

}  // namespace tolvex
