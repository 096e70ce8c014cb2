#include "base/stop.h"

#include <algorithm>
#include <thread>

namespace tolvex {

bool sleepUnlessStopped(const StopSignal& stop, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (stop.requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, kStopCheck));
  }
}

}  // namespace tolvex
