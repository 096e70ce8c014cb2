// The simulator's package files: a text header the package manager reads, then filler bytes.
#include <openssl/evp.h>

#include <charconv>
#include <fstream>
#include <memory>

#include "speaker-sim/internal.h"

namespace tolvex::sim {
namespace {

constexpr std::string_view kMagic = "SIMPKG 1\n";
constexpr size_t kMaxHeader = 4096;

bool parseInt(std::string_view text, int64_t& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

Status writePackageFile(const std::filesystem::path& path, const SimPackage& pkg, int64_t size) {
  std::string header = std::string(kMagic);
  header += "package=" + pkg.name + "\n";
  header += "versionCode=" + std::to_string(pkg.versionCode) + "\n";
  header += "versionName=" + pkg.versionName + "\n";
  header += "signer=" + pkg.signer + "\n";
  header += "minSdk=" + std::to_string(pkg.minSdk) + "\n\n";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return fail(fmt::format("cannot write {}", path.string()));
  f.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::string chunk;
  for (int64_t i = static_cast<int64_t>(header.size()); i < size;) {
    chunk.clear();
    for (; i < size && chunk.size() < 65536; i++) chunk.push_back(static_cast<char>(i * 7 + 3));
    f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  f.close();
  if (!f) return fail(fmt::format("cannot write {}", path.string()));
  return {};
}

std::optional<SimPackage> readPackageFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string head(kMaxHeader, '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(f.gcount()));
  if (!head.starts_with(kMagic)) return std::nullopt;
  size_t end = head.find("\n\n");
  if (end == std::string::npos) return std::nullopt;
  std::string_view fields = std::string_view(head).substr(kMagic.size(), end + 1 - kMagic.size());

  SimPackage pkg;
  bool haveName = false, haveCode = false;
  while (!fields.empty()) {
    size_t nl = fields.find('\n');
    std::string_view line = fields.substr(0, nl);
    fields.remove_prefix(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    int64_t n = 0;
    if (key == "package") {
      pkg.name = value;
      haveName = !value.empty();
    } else if (key == "versionCode") {
      if (!parseInt(value, pkg.versionCode)) return std::nullopt;
      haveCode = true;
    } else if (key == "versionName") {
      pkg.versionName = value;
    } else if (key == "signer") {
      pkg.signer = value;
    } else if (key == "minSdk") {
      if (!parseInt(value, n)) return std::nullopt;
      pkg.minSdk = static_cast<int>(n);
    }
  }
  if (!haveName || !haveCode) return std::nullopt;
  return pkg;
}

std::string fileSha256(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::string buf(65536, '\0');
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (f.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(f.gcount()));
  }
  if (f.bad()) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace tolvex::sim
