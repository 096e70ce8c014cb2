#include "platform/browser.h"

#include <filesystem>

#include "platform/system.h"

namespace tolvex::platform {

std::vector<std::string> windowsBrowserCandidates(
    const std::function<std::optional<std::string>(const std::string&)>& env) {
  std::vector<std::string> out;
  for (const char* root : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
    auto value = env(root);
    if (!value || value->empty()) continue;
    std::string base = *value;
    if (base.back() != '\\') base += '\\';
    out.push_back(base + "Microsoft\\Edge\\Application\\msedge.exe");
    out.push_back(base + "Google\\Chrome\\Application\\chrome.exe");
  }
  return out;
}

std::vector<std::string> browserCandidates() {
#ifdef _WIN32
  return windowsBrowserCandidates(getEnv);
#else
  // Without a display there is no window to open; the default handler decides.
  auto display = getEnv("DISPLAY"), wayland = getEnv("WAYLAND_DISPLAY");
  if ((!display || display->empty()) && (!wayland || wayland->empty())) return {};
  return {"/usr/bin/microsoft-edge", "/usr/bin/google-chrome", "/usr/bin/chromium"};
#endif
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::u8path(path), ec);
}

void openDefault(const std::string& target) {
#ifdef _WIN32
  startDetached("rundll32", {"url.dll,FileProtocolHandler", target});
#else
  startDetached("xdg-open", {target});
#endif
}

}  // namespace tolvex::platform
