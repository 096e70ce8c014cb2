// Waiting on a std::stop_token without std::stop_callback, and the signal that ends a wait early.
//
// The program's threads are stopped through std::stop_token, and a thread that waits (a pause,
// an HTTP transfer) looks at its token at least every kStopCheck instead of being woken by a
// std::stop_callback. The callbacks, and the waits of std::condition_variable_any that take a
// token, are not used anywhere in src/ (the floors check refuses them): in MinGW-w64's
// libstdc++ (GCC 12, no futex) removing a callback while the stopping thread is still running it
// waits on a semaphore whose wake-up can be lost, and the owner then waits forever. The
// Windows program hung that way in App::stop, joining the pack refresher.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <utility>

namespace tolvex {

// The longest a waiting thread goes without looking at its stop token: the most a stop waits
// for a thread that is pausing or in a transfer.
inline constexpr std::chrono::milliseconds kStopCheck{50};

// What ends a wait early: a stop token (the program's stop) and, for the waits of an install,
// one more condition (the install's cancel, read from the speaker's record). A waiting thread
// asks `requested` at least every kStopCheck, on its own thread; the condition must be quick
// and may take the registry lock (it is never asked with that lock held). Cheap to copy; copies
// ask the same token and condition. The default is never requested.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(std::stop_token stop) : stop_(std::move(stop)) {}  // NOLINT: a token is a signal
  StopSignal(std::stop_token stop, std::function<bool()> also)
      : stop_(std::move(stop)), also_(std::move(also)) {}

  bool requested() const { return stop_.stop_requested() || (also_ && also_()); }

 private:
  std::stop_token stop_;
  std::function<bool()> also_;
};

// Sleeps `d`, or less once `stop` is requested (seen within kStopCheck). Returns false when the
// stop was requested, true when the whole of `d` passed. Any thread.
bool sleepUnlessStopped(const StopSignal& stop, std::chrono::milliseconds d);

}  // namespace tolvex
