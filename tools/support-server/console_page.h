// The staff console page (console.html), compiled in.
#pragma once

#include <string_view>

namespace supportserver {

extern const std::string_view kConsolePage;

}  // namespace supportserver
