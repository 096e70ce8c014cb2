// A pause ends early once its stop is requested, from any thread, and runs its whole length
// otherwise.
#include "base/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(SleepUnlessStopped, EndsWithTheStopOrAfterTheWholePause) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;
    // When the stop is requested, from another thread; negative: before the pause, -2: never.
    std::chrono::milliseconds stopAfter;
    bool whole;
  };
  const Case kCases[] = {
      {"no stop", 120ms, -2ms, true},
      {"stopped before", 1h, -1ms, false},
      {"stopped during", 1h, 100ms, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::stop_source source;
    if (c.stopAfter == -1ms) source.request_stop();
    std::jthread stopper;
    if (c.stopAfter >= 0ms) {
      stopper = std::jthread([&source, after = c.stopAfter] {
        std::this_thread::sleep_for(after);
        source.request_stop();
      });
    }
    const auto start = Steady::now();
    EXPECT_EQ(sleepUnlessStopped(source.get_token(), c.pause), c.whole);
    const auto took = Steady::now() - start;
    if (c.whole) {
      EXPECT_GE(took, c.pause);
    } else {
      // Seen within kStopCheck of the request; the rest is room for a loaded machine.
      EXPECT_LT(took, std::max(c.stopAfter, 0ms) + kStopCheck + 2s);
    }
  }
}

}  // namespace
}  // namespace tolvex
