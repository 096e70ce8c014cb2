#include "discovery/scan.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <thread>

namespace tolvex {
namespace {

struct Job {
  std::string ip;
  int port = 0;
};

// A bounded queue closed by its only writer; readers end once it is closed and empty.
class JobQueue {
 public:
  explicit JobQueue(size_t capacity) : capacity_(capacity) {}

  void push(Job job) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return jobs_.size() < capacity_; });
    jobs_.push_back(std::move(job));
    notEmpty_.notify_one();
  }

  std::optional<Job> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return std::nullopt;
    Job j = std::move(jobs_.front());
    jobs_.pop_front();
    notFull_.notify_one();
    return j;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<Job> jobs_;
  size_t capacity_;
  bool closed_ = false;
};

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

}  // namespace

void scan(Discovery& d) {
  std::unique_lock scanLock(d.scanMu, std::try_to_lock);
  if (!scanLock.owns_lock()) return;
  d.scanning = true;

  JobQueue jobs(kSweepQueue), open(kSweepQueue);
  std::vector<std::thread> workers;
  workers.reserve(kSweepWorkers);
  for (int i = 0; i < kSweepWorkers; ++i) {
    workers.emplace_back([&] {
      while (auto job = jobs.pop()) {
        if (probeOpen(job->ip, job->port, d.timings.sweepOpen)) open.push(std::move(*job));
      }
    });
  }
  std::thread producer([&] {
    produceRecords(d, jobs, produceNetworks(d, jobs));
    jobs.close();
    for (auto& w : workers) w.join();
    open.close();
  });

  std::set<std::string> seen;
  std::vector<std::thread> probes;
  while (auto job = open.pop()) {
    if (!seen.insert(job->ip).second) continue;
    probes.emplace_back([&d, ip = job->ip, port = job->port] { probe(d, ip, port); });
  }
  producer.join();
  for (auto& p : probes) p.join();

  d.ctx.registry.markOffline(seen, d.ctx.now(), d.timings.offlineAgeSeconds);
  d.round.fetch_add(1);
  d.scanning = false;
}

}  // namespace tolvex
