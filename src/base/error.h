// Error values shared by every subsystem, and the failure codes an install ends with.
//
// Operations return std::expected<T, Error>; nothing is thrown across a subsystem boundary.
// Callers branch on `kind` (and on `code` for fatal errors), never on `message`: the message is
// the exact text that reaches logs, the page or a server.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/coded.h"

namespace tolvex {

// The failure codes of an install, written to a speaker's `Err` (the page explains each one):
// the seven codes of fatal errors, which end an install at the pass that raised them, and "net"
// and "pack", given when the passes are used up.
enum class FailCode : uint8_t {
  none,    // no failure
  auth,    // the speaker's user did not allow this PC's key in time
  model,   // the pack names its models and the speaker's is not among them
  root,    // the speaker's shell is not the super-user
  sig,     // a package on the speaker is signed differently from the pack's
  space,   // no room on the speaker for a package
  script,  // the setup script reported a failure
  cancel,  // the support staff cancelled, or the program stopped
  net,     // four passes failed with ordinary errors after the pack was prepared
  pack,    // four passes failed and the pack could never be prepared
  other,   // a text from outside naming none of these (see base/coded.h)
};
inline constexpr std::array<std::string_view, 10> kFailCodeTexts = {
    "", "auth", "model", "root", "sig", "space", "script", "cancel", "net", "pack"};
static_assert(kFailCodeTexts.size() == static_cast<size_t>(FailCode::other));
constexpr std::span<const std::string_view> textsOf(FailCode) { return kFailCodeTexts; }

struct Error {
  enum class Kind {
    plain,     // an ordinary failure; only `message` is meaningful
    fatal,     // ends an install at once without a further pass; see `code` and `arg`
    authWait,  // the speaker asked its user to allow our key and no answer came in time
  };
  Kind kind = Kind::plain;
  FailCode code = FailCode::none;  // fatal only: auth, model, root, sig, space, script or cancel
  std::string arg;                 // fatal only
  std::string message;             // exactly what users, logs and servers see

  bool isFatal() const { return kind == Kind::fatal; }
  bool isAuthWait() const { return kind == Kind::authWait; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A plain error carrying `message`.
inline Error plainError(std::string message) {
  return Error{Error::Kind::plain, FailCode::none, {}, std::move(message)};
}

// A plain error formatted with fmt, e.g. failf("push failed: {}", why).
template <class... Args>
Error failf(fmt::format_string<Args...> f, Args&&... args) {
  return plainError(fmt::format(f, std::forward<Args>(args)...));
}

// A fatal error. Its message is the code's text, one blank and `arg`, also when `arg` is empty
// (so a cancel reads "cancel " with the trailing blank).
inline Error fatal(FailCode code, std::string arg) {
  std::string message = fmt::format("{} {}", textOf(code), arg);
  return Error{Error::Kind::fatal, code, std::move(arg), std::move(message)};
}

// The fatal "cancel" (message "cancel "): the support staff cancelled the install, or the program
// stopped while it waited.
inline Error errCancel() { return fatal(FailCode::cancel, ""); }

// The shared "auth_wait" error: the speaker is waiting for its user to allow this PC's key.
inline Error errAuthWait() { return Error{Error::Kind::authWait, FailCode::none, {}, "auth_wait"}; }

// Shorthand for returning an error from a function whose result is std::expected.
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(plainError(std::move(message)));
}

}  // namespace tolvex

// Formats an Error as its message, so "{}" in a log format reads like the message text.
template <>
struct fmt::formatter<tolvex::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tolvex::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};

// Formats a failure code as its text.
template <>
struct fmt::formatter<tolvex::FailCode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tolvex::FailCode code, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tolvex::textOf(code), ctx);
  }
};
