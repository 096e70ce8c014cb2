// Tasks started by request handlers (sweeps, probes, installs). Each runs on a thread of its own;
// the group keeps the threads, so that a test (or anyone stopping the App) can wait for the ones
// still running until they have wholly ended. Thread-safe.
//
// Wholly ended means everything a task holds is released: its function (with whatever it
// captured) and the thread's own state, such as OpenSSL's per-thread random generators that key
// making and signing set up. Left to a detached thread's exit, both would be released after
// wait() has returned, possibly after the App is gone or while the process exits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvex {

class TaskGroup {
 public:
  // Runs `fn` on a new thread. Joins the threads of tasks that have finished meanwhile. `fn` and
  // what it holds are destroyed on that thread before the task counts as finished.
  void spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    joinFinished();
    const uint64_t id = next_++;
    // The task reports its end under mu_, so only after its thread is stored here.
    threads_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                       fn();
                       fn = nullptr;
                       std::lock_guard lock(mu_);
                       finished_.push_back(id);
                       ended_.notify_all();
                     }));
  }

  // Waits until no task of the group runs, and joins their threads: whatever a task's thread
  // did, up to its thread-exit handlers, has happened when this returns. Must not be called
  // from a task of the group.
  void wait() {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return finished_.size() == threads_.size(); });
    joinFinished();
  }

  // Waits until fewer than `n` of the group's threads exist, counting those whose task has ended
  // but whose thread is not yet joined, and joins the ended ones. A task's thread outlives the
  // work it reports done by its last steps; this bounds the threads themselves, not only the
  // work. Must not be called from a task of the group.
  void waitFewerThan(size_t n) {
    std::unique_lock lock(mu_);
    joinFinished();
    while (threads_.size() >= n) {
      ended_.wait(lock);
      joinFinished();
    }
  }

  ~TaskGroup() { wait(); }

 private:
  // Joins the threads of the finished tasks. Caller holds mu_; those threads no longer take it.
  void joinFinished() {
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      it->second.join();
      threads_.erase(it);
    }
    finished_.clear();
  }

  std::mutex mu_;
  std::condition_variable ended_;
  std::map<uint64_t, std::thread> threads_;  // every task not yet joined
  std::vector<uint64_t> finished_;           // tasks that have ended, their threads not joined
  uint64_t next_ = 0;
};

}  // namespace tolvex
