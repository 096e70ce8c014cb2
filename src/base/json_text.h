// JSON text written straight into a string, for documents too large or too frequent to go
// through a JSON library's object model. The output is byte for byte what nlohmann::json's
// dump(-1, ' ', false, error_handler_t::replace) writes for the same values, so either may
// produce a document the page reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex {

// Appends `s` as a JSON string: in double quotes; '"' and '\' behind a backslash; the control
// characters U+0000 to U+001F as \b, \t, \n, \f, \r or \u00xx (lower-case hex digits); every
// other character, U+007F and all of non-ASCII included, as it stands. Bytes that are not
// well-formed UTF-8 become U+FFFD: one for a byte that cannot start a sequence, and one for a
// sequence start together with the continuation bytes that fit it before a byte that does not
// (that byte is then read anew) or the end of `s`.
void appendJsonString(std::string& out, std::string_view s);

// Appends `v` in decimal, with a minus sign when negative.
void appendJsonInt(std::string& out, int64_t v);

// Appends true or false.
inline void appendJsonBool(std::string& out, bool v) { out += v ? "true" : "false"; }

}  // namespace tolvex
