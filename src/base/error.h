// Error values shared by every subsystem.
//
// Operations return std::expected<T, Error>; nothing is thrown across a subsystem boundary.
// Callers branch on `kind` (and on `code` for fatal errors), never on `message`: the message is
// the exact text that reaches logs, the page or a server.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>

namespace tolvex {

struct Error {
  enum class Kind {
    plain,     // an ordinary failure; only `message` is meaningful
    fatal,     // ends an install at once without a further pass; see `code` and `arg`
    authWait,  // the speaker asked its user to allow our key and no answer came in time
  };
  Kind kind = Kind::plain;
  std::string code;     // fatal only: "auth", "model", "root", "sig", "space", "script", "cancel"
  std::string arg;      // fatal only
  std::string message;  // exactly what users, logs and servers see

  bool isFatal() const { return kind == Kind::fatal; }
  bool isAuthWait() const { return kind == Kind::authWait; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A plain error carrying `message`.
inline Error plainError(std::string message) {
  return Error{Error::Kind::plain, {}, {}, std::move(message)};
}

// A plain error formatted with fmt, e.g. failf("push failed: {}", why).
template <class... Args>
Error failf(fmt::format_string<Args...> f, Args&&... args) {
  return plainError(fmt::format(f, std::forward<Args>(args)...));
}

// A fatal error. Its message is `code`, one blank and `arg`, also when `arg` is empty
// (so a cancel reads "cancel " with the trailing blank).
inline Error fatal(std::string code, std::string arg) {
  std::string message = code + " " + arg;
  return Error{Error::Kind::fatal, std::move(code), std::move(arg), std::move(message)};
}

// The shared "auth_wait" error: the speaker is waiting for its user to allow this PC's key.
inline Error errAuthWait() { return Error{Error::Kind::authWait, {}, {}, "auth_wait"}; }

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
