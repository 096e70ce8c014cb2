#include "app/window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/browser.h"

namespace tolvex {
namespace {

TEST(WindowsBrowserCandidates, EdgeBeforeChromeInEachRoot) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"all three roots",
       {{"ProgramFiles(x86)", "C:\\Program Files (x86)"},
        {"ProgramFiles", "C:\\Program Files"},
        {"LocalAppData", "C:\\Users\\an\\AppData\\Local"}},
       {"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
        "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
        "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
        "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
        "C:\\Users\\an\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe",
        "C:\\Users\\an\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe"}},
      {"x86 root empty, others unset",
       {{"ProgramFiles(x86)", ""}, {"LocalAppData", "D:\\L\\"}},
       {"D:\\L\\Microsoft\\Edge\\Application\\msedge.exe",
        "D:\\L\\Google\\Chrome\\Application\\chrome.exe"}},
      {"nothing set", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto env = [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(platform::windowsBrowserCandidates(env), c.want);
  }
}

TEST(WindowArgs, ApplicationWindowWithItsOwnProfile) {
  EXPECT_EQ(windowArgs("http://127.0.0.1:5/", "/d/Sorvane-Tolvex/window"),
            (std::vector<std::string>{
                "--app=http://127.0.0.1:5/", "--user-data-dir=/d/Sorvane-Tolvex/window",
                "--window-size=1100,800", "--no-first-run", "--no-default-browser-check"}));
}

TEST(WindowArgs, FoldersKeepEveryCharacter) {
  // A Windows account with a Vietnamese name and a folder named in Japanese: what the browser
  // and the opener are handed is the path in UTF-8, whatever the system's code page.
  const std::filesystem::path data(u8"C:\\Users\\Nguyễn Văn Ánh\\日本語\\Sorvane-Tolvex");
  const std::string text = "C:\\Users\\Nguyễn Văn Ánh\\日本語\\Sorvane-Tolvex";
  EXPECT_EQ(windowArgs("http://127.0.0.1:5/", data).at(1), "--user-data-dir=" + text);
  EXPECT_EQ(openTarget("logs", data), text);
}

TEST(OpenTarget, OnlyTheLogFolderAndTheProductSite) {
  struct Case {
    std::string u;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"logs", "/data/logs"},
      {"LOGS", std::nullopt},
      {"logs/", std::nullopt},
      {"https://tolvex.sorvane.com/", "https://tolvex.sorvane.com/"},
      {"https://tolvex.sorvane.com/help/usb?lang=vi",
       "https://tolvex.sorvane.com/help/usb?lang=vi"},
      {"http://tolvex.sorvane.com/", std::nullopt},
      {"https://TOLVEX.sorvane.com/", std::nullopt},
      {"https://tolvex.sorvane.com.evil.example/", std::nullopt},
      {"https://tolvex.sorvane.com", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"C:\\Windows\\System32\\cmd.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.u);
    EXPECT_EQ(openTarget(c.u, "/data/logs"), c.want);
  }
}

}  // namespace
}  // namespace tolvex
