// Finding a Chromium-family browser for the page window, and the system's default opener.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::platform {

// The Windows browser candidates in the order they are tried: for each of the environment
// variables "ProgramFiles(x86)", "ProgramFiles" and "LocalAppData" whose value is not empty, the
// value joined with Edge's, then Chrome's application path. `env` reads a variable. Pure; any
// platform (the Windows build uses it with the real environment).
std::vector<std::string> windowsBrowserCandidates(
    const std::function<std::optional<std::string>(const std::string&)>& env);

// The browsers to try on this platform, in order (on POSIX: the usual Chromium-family paths,
// and none when there is no display).
std::vector<std::string> browserCandidates();

// Whether a regular file exists at `path`.
bool fileExists(const std::string& path);

// Hands `target` (an address or a folder) to the system's default handler, without waiting:
// "rundll32 url.dll,FileProtocolHandler <target>" on Windows, "xdg-open <target>" elsewhere.
// A failure to start is ignored.
void openDefault(const std::string& target);

}  // namespace tolvex::platform
