#include "app/window.h"

#include "platform/browser.h"
#include "platform/system.h"

namespace tolvex {

std::vector<std::string> windowArgs(const std::string& address,
                                    const std::filesystem::path& profile) {
  return {"--app=" + address, "--user-data-dir=" + platform::pathText(profile),
          "--window-size=1100,800", "--no-first-run", "--no-default-browser-check"};
}

void openUI(const std::string& address, const std::filesystem::path& dataDir) {
  auto args = windowArgs(address, dataDir / "window");
  for (const auto& candidate : platform::browserCandidates()) {
    if (!platform::fileExists(candidate)) continue;
    if (platform::startDetached(candidate, args)) return;
  }
  platform::openDefault(address);
}

std::optional<std::string> openTarget(std::string_view u, const std::filesystem::path& logDir) {
  if (u == "logs") return platform::pathText(logDir);
  if (u.starts_with(kProductSite)) return std::string(u);
  return std::nullopt;
}

}  // namespace tolvex
