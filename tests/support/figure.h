// Benchmark figures as machine-readable lines, one per figure, which scripts/bench.sh collects
// into its table. A line is tab-separated:
//
//   [figure] <TAB> name <TAB> value <TAB> unit <TAB> goal <TAB> met
//
// `goal` is the bound the value is held against (">= 1", "<= 1.1", "< 64") or "-", and `met`
// is "yes" or "no" from comparing the value with it, or "-" for a figure without a goal. A
// benchmark adds a case to the table by printing one more line; nothing else needs to change.
#pragma once

#include <string>
#include <string_view>

namespace tolvex::testing {

// The bound a figure is held against; `none` for a figure shown as it is.
struct Goal {
  enum class Kind { none, atLeast, atMost, below };
  Kind kind = Kind::none;
  double bound = 0;

  static Goal atLeastOf(double b) { return {Kind::atLeast, b}; }
  static Goal atMostOf(double b) { return {Kind::atMost, b}; }
  static Goal belowOf(double b) { return {Kind::below, b}; }

  // Whether `value` meets the goal; true without one, false for a value that is not a number.
  bool metBy(double value) const;
  // The goal as the table shows it: ">= 1", "<= 1.1", "< 64", or "-".
  std::string text() const;
};

// The line of one figure: `value` with `decimals` digits after the point, `unit` as given ("s",
// "ms", "MiB", or empty for a ratio or a count). Tabs and line breaks in `name` or `unit` become
// blanks, so the line always has its six fields.
std::string figureLine(std::string_view name, double value, std::string_view unit, int decimals,
                       Goal goal = {});

// Writes figureLine(...) and a line break to standard output and flushes it.
void printFigure(std::string_view name, double value, std::string_view unit, int decimals,
                 Goal goal = {});

}  // namespace tolvex::testing
