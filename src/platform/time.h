// Local time conversion (localtime_r on POSIX, localtime_s on Windows).
#pragma once

#include <ctime>

namespace tolvex::platform {

// The broken-down local time of `t`. Thread-safe.
std::tm localTime(std::time_t t);

}  // namespace tolvex::platform
