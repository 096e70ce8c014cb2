// The program under attack in the hostile-peer suite: the App exactly as tolvex runs it, with
// only the long waits shortened (pauses between install passes and download tries, silence
// limits, the support request's poll interval and exchange limit), so that an attack that makes
// an install fail four times takes seconds, not minutes.
// Everything the suite measures (the service, the tasks, the limits on what peers send) is the
// program's own code. Takes tolvex's options; the data directory comes from XDG_CONFIG_HOME.
#include <chrono>
#include <utility>

#include "app/app.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  tolvex::AppEnv env;
  env.installTimings.passPause = 50ms;
  env.installTimings.rebootWait = 400ms;
  env.installTimings.scriptIdle = 5s;
  env.installTimings.authWait = 400ms;
  env.installTimings.dial = 3s;
  env.packTimings.retryPauseStep = 10ms;
  env.packTimings.idleLimit = 3s;
  env.packTimings.renamePause = 10ms;
  env.discoveryTimings.probeAuthWait = 300ms;
  env.discoveryTimings.dial = 3s;
  env.adbTimings.shell = 30s;
  env.adbTimings.push = 10s;
  env.assistTimings.pollInterval = 100ms;
  env.assistTimings.exchangeLimit = 5s;
  env.assistTimings.shellAuthWait = 300ms;
  return tolvex::runMain(argc, argv, std::move(env));
}
