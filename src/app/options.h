// The program's command line: exactly three single-dash options.
#pragma once

#include <string>
#include <vector>

namespace tolvex {

struct Options {
  int port = 0;            // -port: 0 lets the system choose, and only then is hand-over tried
  bool nobrowser = false;  // -nobrowser
  std::string base;        // -base: replaces the built-in server base URLs when not empty
};

// The outcome of parsing: either options to run with, or an exit code with text to print.
struct ParsedArgs {
  Options options;
  bool exit = false;   // true: print `output` and end the process with `exitCode`
  int exitCode = 0;    // 0 for -h/-help, 2 for a malformed command line
  std::string output;  // for exit: the text for the standard error stream
};

// Parses the arguments after the program name. Options take a single or double dash;
// values follow as "-port 5" or "-port=5"; a switch may be written "-nobrowser=false". The
// first argument that is not an option (or "--") ends the options; the rest is ignored.
ParsedArgs parseArgs(const std::vector<std::string>& args);

// The usage text printed for -h and after a parse error.
std::string usageText();

}  // namespace tolvex
