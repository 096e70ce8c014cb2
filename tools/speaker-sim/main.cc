#include <cstdio>

#include "speaker-sim/sim.h"

int main() {
  std::fprintf(stderr, "speaker-sim: not implemented yet\n");
  return 1;
}
