#include "support/figure.h"

#include <cstdio>

namespace tolvex::testing {

namespace {

// `text` with every tab, CR and LF turned into a blank.
std::string field(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

std::string number(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

bool Goal::metBy(double value) const {
  switch (kind) {
    case Kind::none:
      return true;
    case Kind::atLeast:
      return value >= bound;
    case Kind::atMost:
      return value <= bound;
    case Kind::below:
      return value < bound;
  }
  return false;
}

std::string Goal::text() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", bound);
  switch (kind) {
    case Kind::none:
      return "-";
    case Kind::atLeast:
      return std::string(">= ") + buf;
    case Kind::atMost:
      return std::string("<= ") + buf;
    case Kind::below:
      return std::string("< ") + buf;
  }
  return "-";
}

std::string figureLine(std::string_view name, double value, std::string_view unit, int decimals,
                       Goal goal) {
  std::string met = goal.kind == Goal::Kind::none ? "-" : goal.metBy(value) ? "yes" : "no";
  return "[figure]\t" + field(name) + "\t" + number(value, decimals) + "\t" + field(unit) + "\t" +
         goal.text() + "\t" + met;
}

void printFigure(std::string_view name, double value, std::string_view unit, int decimals,
                 Goal goal) {
  std::string line = figureLine(name, value, unit, decimals, goal);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace tolvex::testing
