// The setup script's output as the install reads it: every line of the input goes through the
// line handler (log, support forwarding, "@STEP"/"@FAIL"/"@DONE"), and each line's text through
// `subCode`, as a speaker's script could print it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "check.h"
#include "install/install.h"
#include "speakers/registry.h"

namespace tolvex::fuzzing {
namespace {

bool isSubCode(const Coded<SubStep>& code, std::string_view text) {
  if (code == SubStep::other)
    return code.text().starts_with("other:") && code.text().substr(6) == text;
  return code != SubStep::none;
}

void run(std::string_view input) {
  Registry registry;
  auto sp = registry.make("192.0.2.7", 5555);
  ScriptOutcome outcome;
  CiLineHook forward = [](Speaker&, std::string_view line) {
    FUZZ_CHECK(!line.empty() && line.front() == '@');
  };
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t lf = input.find('\n', start);
    if (lf == std::string_view::npos) lf = input.size();
    std::string_view line = input.substr(start, lf - start);
    start = lf + 1;
    scriptLine(*sp, outcome, forward, line);
    FUZZ_CHECK(isSubCode(subCode(line), line));
  }
  FUZZ_CHECK(outcome.failure == trimSpace(outcome.failure));
  std::string sub(registry.copy(*sp).Sub.text());
  FUZZ_CHECK(sub.empty() || !sub.starts_with("other:") || input.find(sub.substr(6)) != input.npos);
}

}  // namespace
}  // namespace tolvex::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvex::fuzzing::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
