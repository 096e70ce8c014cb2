#include "pack_folder.h"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

namespace packserver {
namespace fs = std::filesystem;
namespace {

void writeFile(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

nlohmann::ordered_json fileFields(const FileSpec& f, bool withPath) {
  nlohmann::ordered_json j;
  if (withPath) j["path"] = f.path;
  j["size"] = f.size.value_or(static_cast<int64_t>(f.content.size()));
  j["sha256"] = f.sha256.value_or(sha256Hex(f.content));
  j["url"] = f.url.value_or("/files/" + f.name);
  return j;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0x0f];
  }
  return out;
}

nlohmann::ordered_json manifestOf(const PackSpec& layout) {
  nlohmann::ordered_json j;
  j["ver"] = layout.ver;
  if (!layout.info.empty()) j["info"] = layout.info;
  if (!layout.models.empty()) j["models"] = layout.models;
  j["apks"] = nlohmann::ordered_json::array();
  for (const auto& a : layout.apks) {
    nlohmann::ordered_json e;
    e["pkg"] = a.pkg;
    e["name"] = a.name;
    e["vc"] = a.vc;
    e["vn"] = a.vn;
    e["minApi"] = a.minApi;
    nlohmann::ordered_json file = fileFields(a.file, false);
    for (auto& [k, v] : file.items()) e[k] = v;
    j["apks"].push_back(std::move(e));
  }
  j["files"] = nlohmann::ordered_json::array();
  for (const auto& f : layout.files) j["files"].push_back(fileFields(f, true));
  if (layout.script) j["script"] = fileFields(*layout.script, false);
  j["pc"] = {{"ver", layout.pcVer}, {"win", layout.pcWin}, {"mac", layout.pcMac}};
  return j;
}

nlohmann::ordered_json writePackFolder(const fs::path& dir, const PackSpec& layout) {
  for (const auto& a : layout.apks) writeFile(dir / "files" / a.file.name, a.file.content);
  for (const auto& f : layout.files) writeFile(dir / "files" / f.name, f.content);
  if (layout.script) writeFile(dir / "files" / layout.script->name, layout.script->content);
  nlohmann::ordered_json manifest = manifestOf(layout);
  writeManifestText(dir, manifest.dump(2));
  return manifest;
}

void writeManifestText(const fs::path& dir, std::string_view text) {
  writeFile(dir / "tolvex" / "pack.json", text);
}

}  // namespace packserver
