// Time: the wall clock in Unix seconds, local time of day, and the injectable clock that every
// subsystem reads instead of the system clock, so that a test can hold time still.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace tolvex {

// The current Unix time in whole seconds, from the system clock.
int64_t unixNow();

// The injectable clock: returns Unix seconds. Production code is given unixNow; a test may hand
// a fixed or stepped value. Set before any task starts and never changed afterwards.
using Clock = std::function<int64_t()>;

// The broken-down local time of `t` (localtime_r on POSIX, localtime_s on Windows). Any thread.
std::tm localTime(std::time_t t);

// The local wall-clock time of Unix second `t` as HH:MM:SS (24-hour, two digits each).
std::string clockText(int64_t t);

}  // namespace tolvex
