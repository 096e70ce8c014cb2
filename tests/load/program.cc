// The program of the load test: the App exactly as tolvex runs it, with its real time limits,
// and only the pauses that a retry would wait shortened (between install passes and between
// download tries), so that a retry, should one happen, costs the test no long wait.
// Takes tolvex's options; the data directory comes from XDG_CONFIG_HOME.
#include <chrono>
#include <utility>

#include "app/app.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  tolvex::AppEnv env;
  env.installTimings.passPause = 200ms;
  env.packTimings.retryPauseStep = 50ms;
  env.packTimings.renamePause = 50ms;
  return tolvex::runMain(argc, argv, std::move(env));
}
