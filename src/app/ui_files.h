// The page files compiled into the program.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvex {

struct UiFile {
  std::string_view name;  // "index.html", "i18n.js", ...
  std::string_view data;
};

// The file called `name`, or nullptr.
const UiFile* findUiFile(std::string_view name);

// The content type served for a file name, chosen by its extension.
std::string_view contentTypeFor(std::string_view name);

}  // namespace tolvex
