// One sweep of a /24 LAN with five simulated speakers, inside network namespaces made here, and
// the time from a speaker answering to its record showing "found".
//
// Run it through tests/support/in-netns.sh (it refuses to run anywhere else):
//   tests/support/in-netns.sh build/bench/sweep_bench [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/scan.h"
#include "speaker-sim/sim.h"
#include "support/figure.h"
#include "support/netns.h"
#include "support/process.h"

using namespace std::chrono;
using namespace tolvex;
using tolvex::testing::Goal;
using tolvex::testing::printFigure;

namespace {

// The number of sweeps, from "--rounds N" (default 3); exits on anything else.
int roundsOption(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (a != "--rounds" || i + 1 >= argc || (rounds = std::atoi(argv[i + 1])) <= 0) {
      std::fprintf(stderr, "usage: sweep_bench [--rounds N]\n");
      std::exit(2);
    }
  }
  return rounds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = roundsOption(argc, argv);
  if (!tolvex::testing::inPrivateNetns()) {
    std::fprintf(stderr, "run me through tests/support/in-netns.sh: I sweep networks\n");
    return 2;
  }
  tolvex::testing::PrivateLan lan;
  std::vector<std::string> speakers = {"192.168.88.20/24", "192.168.88.60/24", "192.168.88.100/24",
                                       "192.168.88.140/24", "192.168.88.200/24"};
  lan.link("pc0", {"192.168.88.10/24"}, "lan0", speakers);
  auto root = tolvex::testing::tempDir("sweep-bench");
  std::vector<std::unique_ptr<sim::SpeakerSim>> sims;
  for (size_t i = 0; i < speakers.size(); ++i) {
    sim::SimOptions o;
    o.listenHost = speakers[i].substr(0, speakers[i].find('/'));
    o.port = i % 2 == 0 ? 30010 : 5555;
    o.root = root + "/s" + std::to_string(i);
    auto s = std::make_unique<sim::SpeakerSim>(o);
    lan.inLan([&] {
      if (!s->start()) std::abort();
    });
    sims.push_back(std::move(s));
  }

  std::vector<double> sweeps;
  double worstAnswer = 0;
  int fewestFound = static_cast<int>(speakers.size());
  milliseconds sweepOpen{0};
  for (int round = 0; round < rounds; ++round) {
    TaskGroup tasks;
    ContextOptions options;
    options.keyFile = root + "/key/adbkey.pem";
    Context ctx(tasks, std::move(options));
    Registry& reg = ctx.registry;
    Discovery d(ctx);
    sweepOpen = d.timings.sweepOpen;
    std::atomic<int> found{0};
    std::vector<double> answerToFound;
    std::mutex mu;
    // Measure from the moment a speaker accepts the connection of the sweep's probe to the moment
    // its record reads "found".
    std::vector<std::thread> watchers;
    auto t0 = steady_clock::now();
    for (auto& s : sims) {
      watchers.emplace_back([&, sp = s.get()] {
        if (!sp->waitFor([](const sim::SimStats& st) { return st.connectionsAccepted >= 2; },
                         seconds(30))) {
          return;
        }
        auto answered = steady_clock::now();
        std::string ip = sp->address().substr(0, sp->address().find(':'));
        auto isFound = [&] {
          auto r = reg.find(ip);
          return r && reg.copy(*r).State == "found";
        };
        auto limit = answered + seconds(30);
        while (!isFound() && steady_clock::now() < limit)
          std::this_thread::sleep_for(microseconds(200));
        std::lock_guard lock(mu);
        answerToFound.push_back(
            duration<double, std::milli>(steady_clock::now() - answered).count());
        found++;
      });
    }
    scan(d);
    double sweep = duration<double>(steady_clock::now() - t0).count();
    for (auto& w : watchers) w.join();
    for (auto& s : sims) s->resetStats();
    double worst = 0, sum = 0;
    for (double v : answerToFound) {
      worst = std::max(worst, v);
      sum += v;
    }
    std::printf(
        "round %d: sweep of 192.168.88.0/24 (508 attempts, %d workers): %.2f s; found %d/5; "
        "answer->found mean %.1f ms, worst %.1f ms\n",
        round + 1, kSweepWorkers, sweep, found.load(),
        answerToFound.empty() ? 0 : sum / answerToFound.size(), worst);
    sweeps.push_back(sweep);
    worstAnswer = std::max(worstAnswer, worst);
    fewestFound = std::min(fewestFound, found.load());
  }
  std::printf("design figure: about 2.8 s for 508 attempts at 128 workers and 700 ms\n");
  // Absent hosts hold a worker for the whole reachability test, so 508 attempts take
  // ceil(508 / workers) waves of it.
  const int waves = (508 + kSweepWorkers - 1) / kSweepWorkers;
  const double design = waves * duration<double>(sweepOpen).count();
  const double sweep = median(sweeps);
  std::string name =
      "sweep of a /24, " +
      (rounds == 1 ? std::string("one round") : "median of " + std::to_string(rounds) + " rounds");
  printFigure(name, sweep, "s", 2);
  printFigure(name + " / design figure (" + std::to_string(waves) + " waves of " +
                  std::to_string(sweepOpen.count()) + " ms)",
              sweep / design, "", 2);
  printFigure("answer -> \"found\", worst of all rounds", worstAnswer, "ms", 1);
  printFigure("speakers found, fewest in a round", fewestFound, "", 0,
              Goal::atLeastOf(static_cast<double>(speakers.size())));
  return 0;
}
