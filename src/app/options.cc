#include "app/options.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace tolvex {
namespace {

ParsedArgs failure(const std::string& message) {
  ParsedArgs r;
  r.exit = true;
  r.exitCode = 2;
  r.output = message + "\n" + usageText();
  return r;
}

std::optional<int> parseInt(const std::string& v) {
  if (v.empty()) return std::nullopt;
  std::string_view s(v);
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return neg ? -out : out;
}

std::optional<bool> parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string usageText() {
  return "Usage of tolvex:\n"
         "  -base string\n"
         "    \tserver base URL (test)\n"
         "  -nobrowser\n"
         "    \tdo not open a browser\n"
         "  -port int\n"
         "    \tport\n";
}

ParsedArgs parseArgs(const std::vector<std::string>& args) {
  ParsedArgs r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failure("bad flag syntax: " + a);
    }
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      r.exit = true;
      r.exitCode = 0;
      r.output = usageText();
      return r;
    }
    if (name == "nobrowser") {
      if (!value) {
        r.options.nobrowser = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b)
        return failure(
            fmt::format("invalid boolean value \"{}\" for -nobrowser: parse error", *value));
      r.options.nobrowser = *b;
      continue;
    }
    if (name != "port" && name != "base") {
      return failure("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "base") {
      r.options.base = *value;
      continue;
    }
    auto port = parseInt(*value);
    if (!port)
      return failure(fmt::format("invalid value \"{}\" for flag -port: parse error", *value));
    if (*port < 0 || *port > 65535) {
      return failure(
          fmt::format("invalid value \"{}\" for flag -port: value out of range", *value));
    }
    r.options.port = *port;
  }
  return r;
}

}  // namespace tolvex
