#include "discovery/scan.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <set>

#include "base/bounded_queue.h"
#include "base/task_group.h"

namespace tolvex {
namespace {

struct Job {
  std::string ip;
  int port = 0;
};
using JobQueue = BoundedQueue<Job>;

// The network text of a dotted IPv4 address: its first three numbers; nullopt for anything
// else.
std::optional<std::string> networkOf(const std::string& ipText) {
  auto ip = ipv4Bytes(ipText);
  if (!ip) return std::nullopt;
  return fmt::format("{}.{}.{}", (*ip)[0], (*ip)[1], (*ip)[2]);
}

// Puts every job of the local networks on `jobs`, one network text once, skipping each of the
// PC's own host numbers. Returns the network texts swept.
std::set<std::string> produceNetworks(Discovery& d, JobQueue& jobs) {
  std::set<std::string> swept;
  for (const auto& net : d.nets()) {
    auto ip = ipv4Bytes(net.IP);
    if (!ip) continue;
    std::string prefix = *networkOf(net.IP);
    if (!swept.insert(prefix).second) continue;
    for (int host = 1; host <= 254; ++host) {
      if (host == (*ip)[3]) continue;
      for (int port : adbPorts) jobs.push(Job{fmt::format("{}.{}", prefix, host), port});
    }
  }
  return swept;
}

// Puts a job on `jobs` for every record outside the `swept` networks (a speaker added by
// address, or one of a network the PC has left), at its stored port, so that a speaker that
// still answers there is seen and probed. A "busy" record is left alone: an install owns it.
void produceRecords(Discovery& d, JobQueue& jobs, const std::set<std::string>& swept) {
  for (const SpeakerFields& r : d.ctx.registry.snapshot()) {
    if (r.State == SpeakerState::busy || r.Port < 1 || r.Port > 65535) continue;
    auto net = networkOf(r.IP);
    if (!net || swept.contains(*net)) continue;
    jobs.push(Job{r.IP, static_cast<int>(r.Port)});
  }
}

// The sweep itself, run by the one that holds d.scanMu.
void sweep(Discovery& d) REQUIRES(d.scanMu) {
  JobQueue jobs(kSweepQueue), open(kSweepQueue);
  TaskGroup tasks;  // the workers, the producer and the probes; waited for below
  std::atomic<int> working{kSweepWorkers};
  for (int i = 0; i < kSweepWorkers; ++i) {
    tasks.spawn([&] {
      while (auto job = jobs.pop()) {
        if (probeOpen(job->ip, job->port, d.timings.sweepOpen)) open.push(std::move(*job));
      }
      if (working.fetch_sub(1) == 1) open.close();  // the last worker has made its last push
    });
  }
  tasks.spawn([&] {
    produceRecords(d, jobs, produceNetworks(d, jobs));
    jobs.close();
  });

  std::set<std::string> seen;
  while (auto job = open.pop()) {
    if (!seen.insert(job->ip).second) continue;
    tasks.spawn([&d, ip = job->ip, port = job->port] { probe(d, ip, port); });
  }
  tasks.wait();

  d.ctx.registry.markOffline(seen, d.ctx.now(), d.timings.offlineAgeSeconds);
}

}  // namespace

void scan(Discovery& d) {
  if (!d.scanMu.tryLock()) return;
  d.scanning = true;
  sweep(d);
  d.round.fetch_add(1);
  d.scanning = false;
  d.scanMu.unlock();
}

}  // namespace tolvex
