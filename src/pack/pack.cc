#include "pack/pack.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <sstream>

#include "base/stop.h"
#include "base/text.h"
#include "pack/http.h"

namespace tolvex {
namespace {

using json = nlohmann::json;

// The most of a decoder's message that a fetch error quotes.
constexpr size_t kMaxDecodeErrorText = 200;

// A manifest value of the wrong JSON type; caught in decodePack.
struct WrongType {
  std::string message;
};

[[noreturn]] void wrongType(const json& v, std::string_view want, const std::string& where) {
  throw WrongType{
      fmt::format("json: cannot read {} into {} (want {})", v.type_name(), where, want)};
}

std::string member(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

void readText(const json& v, std::string& out, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_string()) wrongType(v, "string", where);
  out = v.get<std::string>();
}

void readInt(const json& v, int64_t& out, const std::string& where) {
  if (v.is_null()) return;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return;
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<int64_t>::max()) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return;
  }
  wrongType(v, "64-bit integer", where);
}

// Calls `read(value, where)` for each member of object `v` whose key `fields` knows.
template <class F>
void readObject(const json& v, const std::string& where, F&& field) {
  if (v.is_null()) return;
  if (!v.is_object()) wrongType(v, "object", where.empty() ? "manifest" : where);
  for (const auto& [key, value] : v.items()) field(key, value, member(where, key));
}

template <class T, class F>
void readList(const json& v, std::vector<T>& out, const std::string& where, F&& readOne) {
  if (v.is_null()) return;
  if (!v.is_array()) wrongType(v, "array", where);
  out.clear();
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    out.emplace_back();
    readOne(v[i], out.back(), fmt::format("{}[{}]", where, i));
  }
}

void readFile(const json& v, PackFile& f, const std::string& where) {
  readObject(v, where, [&](const std::string& key, const json& value, const std::string& at) {
    if (key == "path") return readText(value, f.Path, at);
    if (key == "size") return readInt(value, f.Size, at);
    if (key == "sha256") return readText(value, f.Sha256, at);
    if (key == "url") return readText(value, f.URL, at);
  });
}

void readApk(const json& v, PackApk& a, const std::string& where) {
  readObject(v, where, [&](const std::string& key, const json& value, const std::string& at) {
    if (key == "pkg") return readText(value, a.Pkg, at);
    if (key == "name") return readText(value, a.Name, at);
    if (key == "vc") return readInt(value, a.VC, at);
    if (key == "vn") return readText(value, a.VN, at);
    if (key == "minApi") return readInt(value, a.MinApi, at);
    if (key == "size") return readInt(value, a.Size, at);
    if (key == "sha256") return readText(value, a.Sha256, at);
    if (key == "url") return readText(value, a.URL, at);
  });
}

void readPC(const json& v, PackPC& pc, const std::string& where) {
  readObject(v, where, [&](const std::string& key, const json& value, const std::string& at) {
    if (key == "ver") return readText(value, pc.ver, at);
    if (key == "win") return readText(value, pc.win, at);
    if (key == "mac") return readText(value, pc.mac, at);
  });
}

void readManifest(const json& v, Pack& p) {
  readObject(v, "", [&](const std::string& key, const json& value, const std::string& at) {
    if (key == "ver") return readText(value, p.Ver, at);
    if (key == "info") return readText(value, p.Info, at);
    if (key == "models") return readList(value, p.Models, at, readText);
    if (key == "apks") return readList(value, p.Apks, at, readApk);
    if (key == "files") return readList(value, p.Files, at, readFile);
    if (key == "script") return readFile(value, p.Script, at);
    if (key == "pc") return readPC(value, p.PC, at);
  });
}

// The error for the first configuration file whose path would not stay inside the speaker's
// files directory; nullopt when every path does.
std::optional<Error> unsafePathIn(const Pack& p) {
  for (size_t i = 0; i < p.Files.size(); ++i) {
    const std::string& path = p.Files[i].Path;
    if (!safeFilePath(path)) return failf("files[{}].path: bad path \"{}\"", i, path);
  }
  return std::nullopt;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the tag says nothing to
// a reader of the page.
std::string parseErrorText(const json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return fmt::format("json: {}", what);
}

// One base URL's attempt: the manifest, or the error to remember.
Result<Pack> fetchFrom(const std::string& base, const PackState& state, const StopSignal& stop) {
  std::string body;
  bool tooLarge = false;
  pack::HttpGet req;
  req.url = fmt::format("{}/tolvex/pack.json?t={}", base, state.now());
  req.totalLimit = state.timings.manifestLimit;
  req.stop = stop;
  req.onBody = [&body, &tooLarge](std::string_view piece) {
    tooLarge = body.size() + piece.size() > kMaxManifestBytes;
    if (tooLarge) return false;
    body.append(piece);
    return true;
  };
  pack::HttpOutcome out = pack::httpGet(req);
  if (!out.responded) return fail(out.error);
  if (tooLarge) {
    return fail(
        fmt::format("pack.json: http {} body larger than {} bytes", out.status, kMaxManifestBytes));
  }

  Result<Pack> decoded = decodePack(body);
  // A body cut short by the client reads as the client's error, as a streaming decoder would
  // have seen it.
  if (!decoded && !out.error.empty()) decoded = fail(out.error);
  // The decoder quotes the text it stopped at, which may be most of the body.
  std::string why(decoded ? "<nil>" : cutUtf8(decoded.error().message, kMaxDecodeErrorText));
  if (decoded && out.status == 200 && !decoded->Ver.empty()) {
    decoded->base = base;
    return decoded;
  }
  return fail(fmt::format("pack.json: http {} {}", out.status, why));
}

}  // namespace

bool Pack::supports(std::string_view model) const {
  return Models.empty() || std::find(Models.begin(), Models.end(), model) != Models.end();
}

std::string Pack::abs(std::string_view url) const {
  if (url.size() >= 4 && url.substr(0, 4) == "http") return std::string(url);
  return base + std::string(url);
}

Result<Pack> decodePack(std::string_view body) {
  json root;
  try {
    // operator>> reads one JSON value and leaves the rest of the stream unread.
    std::istringstream in{std::string(body)};
    in >> root;
  } catch (const json::exception& e) {
    return fail(parseErrorText(e));
  }
  Pack p;
  try {
    readManifest(root, p);
  } catch (const WrongType& e) {
    return fail(e.message);
  } catch (const json::exception& e) {
    return fail(parseErrorText(e));
  }
  if (auto bad = unsafePathIn(p)) return fail(*bad);
  return p;
}

bool safeFilePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxFilePath) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = std::min(path.find('/', start), path.size());
    std::string_view name = path.substr(start, slash - start);
    if (name.empty() || name.size() > kMaxFileName || name == "." || name == "..") return false;
    start = slash + 1;
  }
  return true;
}

TimedMutex& FileLocks::forDigest(const std::string& digest) {
  MutexLock lock(mu_);
  auto& slot = locks_[digest];
  if (!slot) slot = std::make_unique<TimedMutex>();
  return *slot;
}

std::vector<std::string> builtinServerBases() {
  return {"https://releases.sorvane.com", "https://releases.sorvane.net"};
}

Result<Pack> fetchPack(const PackState& state, const StopSignal& stop) {
  Error last = plainError("no server base URL");
  for (const auto& base : state.serverBases) {
    Result<Pack> got = fetchFrom(base, state, stop);
    if (got) return got;
    last = std::move(got.error());
  }
  return fail(std::move(last));
}

PackView PackState::read() const {
  MutexLock lock(packMu);
  return PackView{curPack, packErr};
}

void PackState::publish(Result<Pack> got) {
  MutexLock lock(packMu);
  if (got) {
    curPack = std::make_shared<const Pack>(std::move(*got));
    packErr.clear();
  } else if (!curPack) {
    packErr = got.error().message;
  }
}

nlohmann::ordered_json packJson(const PackState& state) {
  PackView view = readPack(state);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!view.pack) {
    j["err"] = view.err;
    return j;
  }
  const Pack& p = *view.pack;
  nlohmann::ordered_json apps = nlohmann::ordered_json::array();
  for (const auto& a : p.Apks) {
    nlohmann::ordered_json app;
    app["name"] = a.Name;
    app["pkg"] = a.Pkg;
    app["size"] = a.Size;
    app["vn"] = a.VN;
    apps.push_back(std::move(app));
  }
  j["apps"] = std::move(apps);
  j["err"] = view.err;
  nlohmann::ordered_json pc;
  pc["ver"] = p.PC.ver;
  pc["win"] = p.PC.win;
  pc["mac"] = p.PC.mac;
  j["pc"] = std::move(pc);
  j["ver"] = p.Ver;
  return j;
}

void refreshPack(PackState& state, std::stop_token stop) {
  while (!stop.stop_requested()) {
    Result<Pack> got = fetchPack(state, stop);
    if (stop.stop_requested()) return;
    auto pause = got ? state.timings.refreshAfterSuccess : state.timings.refreshAfterFailure;
    state.publish(std::move(got));
    if (!sleepUnlessStopped(stop, pause)) return;
  }
}

PackRefresher::PackRefresher(PackState& state) {
  task_.spawn([this, &state] { refreshPack(state, task_.stopToken()); });
}

void PackRefresher::stop() {
  task_.requestStop();
  task_.wait();
}

}  // namespace tolvex
