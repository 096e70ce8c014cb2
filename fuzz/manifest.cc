// The release manifest as a server sends it: decoded, and when accepted, the parts the program
// reads next (the page's pack object, the model check, file URLs and configuration-file paths).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "check.h"
#include "install/install.h"
#include "pack/pack.h"

namespace tolvex::fuzzing {
namespace {

void run(std::string_view body) {
  auto decoded = decodePack(body);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message.empty());
    return;
  }
  Pack& p = *decoded;
  p.base = "http://127.0.0.1:8080";
  FUZZ_CHECK(p.supports(p.Models.empty() ? "any model" : p.Models.front()));
  for (const auto& f : p.Files) {
    FUZZ_CHECK(p.abs(f.URL).ends_with(f.URL));
    FUZZ_CHECK(safeFilePath(f.Path));  // decodePack refuses a manifest with one that is not
  }
  PackState state;
  const std::string ver = p.Ver;
  state.publish(std::move(p));
  auto page = packJson(state);
  FUZZ_CHECK(page["ver"] == ver);
  (void)page.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace
}  // namespace tolvex::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvex::fuzzing::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
