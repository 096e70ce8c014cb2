// Values of the program's small vocabularies (a speaker's state, an install step, a failure
// code, ...), kept as enum class values inside the program and turned into their texts only
// where bytes leave it: the state document, the logs, the lines for the support server.
//
// A vocabulary is an enum class whose first value has the empty text, whose last value is
// `other`, and whose texts, one per value before `other`, `textsOf` gives (found by
// argument-dependent lookup, beside the enum). Coded<E> holds one value of such a vocabulary;
// for a text from outside that names none of E's values (a state text of the support server, a
// setup script's own step text) it holds E::other with that text, which then leaves the program
// unchanged. The program itself only ever writes listed values; texts come in at its edges.
//
// Plain values: not thread-safe on their own (the registry guards the records that hold them).
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tolvex {

template <class E>
concept Vocabulary = std::is_enum_v<E> && requires(E e) {
  { textsOf(e) } -> std::convertible_to<std::span<const std::string_view>>;
  E::other;
};

// The text of a listed value of E; empty for E::other, which has none of its own.
template <Vocabulary E>
constexpr std::string_view textOf(E code) {
  auto texts = textsOf(code);
  auto at = static_cast<size_t>(code);
  return at < texts.size() ? texts[at] : std::string_view();
}

template <Vocabulary E>
class Coded {
 public:
  // The vocabulary's first value, whose text is empty.
  constexpr Coded() = default;
  // A listed value (not E::other: a text from outside comes with its text, below).
  constexpr Coded(E code) : code_(code) {}  // NOLINT(google-explicit-constructor): a value is one
  // The listed value whose text is `text`, or E::other holding `text` as it is.
  template <class T>
  requires std::convertible_to<const T&, std::string_view> Coded(
      const T& text) {  // NOLINT(google-explicit-constructor): texts come in at the edges
    assign(text);
  }

  // `text` as E::other, without looking for a listed value: for a text that cannot name one
  // (a setup script's step text behind "other:").
  static Coded outside(std::string text) {
    Coded c;
    c.code_ = E::other;
    c.other_ = std::move(text);
    return c;
  }

  E code() const { return code_; }
  // The bytes that leave the program: the value's text, or the outside text as it came.
  std::string_view text() const {
    return code_ == E::other ? std::string_view(other_) : textOf(code_);
  }
  bool empty() const { return text().empty(); }
  void clear() { *this = Coded(); }

  bool operator==(E code) const { return code_ == code; }
  friend bool operator==(const Coded&, const Coded&) = default;

  // For test output.
  friend std::ostream& operator<<(std::ostream& out, const Coded& c) { return out << c.text(); }
  // For the JSON library (tests build reference documents with it): the text.
  template <class BasicJson>
  friend void to_json(BasicJson& j, const Coded& c) {
    j = std::string(c.text());
  }

 private:
  void assign(std::string_view text) {
    auto texts = textsOf(E{});
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) {
        code_ = static_cast<E>(i);
        return;
      }
    }
    code_ = E::other;
    other_ = std::string(text);
  }

  E code_{};
  std::string other_;  // E::other only
};

}  // namespace tolvex

// Formats a Coded value as its text, so that "{}" in a log format reads like the text.
template <class E>
struct fmt::formatter<tolvex::Coded<E>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tolvex::Coded<E>& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(c.text(), ctx);
  }
};
