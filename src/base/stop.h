// Waiting on a std::stop_token without std::stop_callback.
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
#include <stop_token>

namespace tolvex {

// The longest a waiting thread goes without looking at its stop token: the most a stop waits
// for a thread that is pausing or in a transfer.
inline constexpr std::chrono::milliseconds kStopCheck{50};

// Sleeps `d`, or less once `stop` is requested (seen within kStopCheck). Returns false when the
// stop was requested, true when the whole of `d` passed. Any thread.
bool sleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds d);

}  // namespace tolvex
