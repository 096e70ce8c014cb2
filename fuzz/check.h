// A check for the fuzz targets: it stops the run, and the fuzzer keeps the input as a crash,
// when a property of the code under test does not hold.
#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the run (the fuzzer reports the input as a crash) when `cond` does not hold.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
