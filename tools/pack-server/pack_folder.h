// Builds a pack folder for tests and the demo: the files of a pack under "files/" and the
// manifest at "tolvex/pack.json", with sizes and SHA-256 digests computed from the contents.
// Served by PackServer, the folder answers fetchPack at the server's base URL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace packserver {

// One file of the pack.
struct FileSpec {
  std::string name{};     // file name under "files/"; the manifest URL is "/files/<name>"
  std::string content{};  // the bytes
  std::string path{};     // "path" in the manifest (configuration files; unused for packages)
  // Manifest overrides, for tests of bad manifests: used instead of the computed values when set.
  std::optional<std::string> url{};
  std::optional<std::string> sha256{};
  std::optional<int64_t> size{};
};

struct ApkSpec {
  std::string pkg{};
  std::string name{};
  int64_t vc = 0;
  std::string vn{};
  int64_t minApi = 0;
  FileSpec file{};
};

struct PackSpec {
  std::string ver = "1.0";
  std::string info;
  std::vector<std::string> models;  // written only when not empty
  std::vector<ApkSpec> apks;
  std::vector<FileSpec> files;
  std::optional<FileSpec> script;
  std::string pcVer, pcWin, pcMac;
};

// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

// The manifest that writePackFolder writes for `layout`, without writing anything.
nlohmann::ordered_json manifestOf(const PackSpec& layout);

// Writes every file of `layout` to dir/files/<name> and the manifest to dir/tolvex/pack.json,
// creating folders as needed. Returns the manifest written. Throws std::runtime_error when a
// file cannot be written.
nlohmann::ordered_json writePackFolder(const std::filesystem::path& dir, const PackSpec& layout);

// Writes `text` as dir/tolvex/pack.json, for manifests that are wrong on purpose.
void writeManifestText(const std::filesystem::path& dir, std::string_view text);

}  // namespace packserver
