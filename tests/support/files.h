// Test helper: whole files in and out.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvex::testing {

// The whole content of the file at `p`; empty when it cannot be read.
std::string readAll(const std::filesystem::path& p);

// Replaces the file at `p` by `data`, creating its folders first.
void writeAll(const std::filesystem::path& p, std::string_view data);

}  // namespace tolvex::testing
