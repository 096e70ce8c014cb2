// The page window and the links the page asks to open.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex {

// The product web site; the page's help links start with it, and /api/open opens nothing else
// but the log folder.
inline constexpr std::string_view kProductSite = "https://tolvex.sorvane.com/";

// The arguments a Chromium-family browser is started with to show `address` as an application
// window with a profile of its own in `profile`.
std::vector<std::string> windowArgs(const std::string& address,
                                    const std::filesystem::path& profile);

// Opens `address` in an application-mode window of the first browser candidate that exists and
// starts, with the profile dataDir/"window"; when none does, hands the address to the system's
// default handler. Returns once a program was started; never waits for the window.
void openUI(const std::string& address, const std::filesystem::path& dataDir);

// What /api/open opens for the page's "u": `logDir` for exactly "logs", `u` itself when it
// starts with the product web site (byte for byte), otherwise nothing.
std::optional<std::string> openTarget(std::string_view u, const std::filesystem::path& logDir);

}  // namespace tolvex
