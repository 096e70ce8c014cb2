// The one owner of the program's threads: every thread in src/ is a task of a TaskGroup (the
// floors check refuses std::thread, std::jthread and detach() elsewhere), so that whoever owns a
// group can ask its tasks to stop and wait until they have wholly ended.
//
// Wholly ended means everything a task holds is released: its function (with whatever it
// captured) and the thread's own state, such as OpenSSL's per-thread random generators that key
// making and signing set up. Left to a detached thread's exit, both would be released after
// wait() has returned, possibly after their owner is gone or while the process exits.
//
// Thread-safe. A group is owned by the object whose tasks it runs (the App for the tasks of the
// local actions, a sweep for its workers, the forwarder for its task, ...), which asks its tasks
// to stop and waits for them before anything they use goes away; the destructor waits too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tolvex {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  // Runs `fn` on a new thread. Joins the threads of tasks that have finished meanwhile. `fn` and
  // what it holds are destroyed on that thread before the task counts as finished. A task may
  // start further tasks of its own group.
  void spawn(std::function<void()> fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    joinFinished();
    const uint64_t id = next_++;
    // The task reports its end under mu_, so only after its thread is stored here.
    threads_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                       fn();
                       fn = nullptr;
                       MutexLock lock(mu_);
                       finished_.push_back(id);
                       ended_.notifyAll();
                     }));
  }

  // Asks every task, running or still to come, to stop: stopToken() is stopped from now on. The
  // tasks look at it (base/stop.h); the group does not end them. Returns false when a stop had
  // been asked before. Any thread.
  bool requestStop() { return stop_.request_stop(); }
  std::stop_token stopToken() const { return stop_.get_token(); }

  // Waits until no task of the group runs, and joins their threads: whatever a task's thread
  // did, up to its thread-exit handlers, has happened when this returns. Must not be called
  // from a task of the group.
  void wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (finished_.size() != threads_.size()) ended_.wait(mu_);
    joinFinished();
  }

  // Waits until fewer than `n` of the group's threads exist, counting those whose task has ended
  // but whose thread is not yet joined, and joins the ended ones. A task's thread outlives the
  // work it reports done by its last steps; this bounds the threads themselves, not only the
  // work. Must not be called from a task of the group.
  void waitFewerThan(size_t n) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    joinFinished();
    while (threads_.size() >= n) {
      ended_.wait(mu_);
      joinFinished();
    }
  }

 private:
  // Joins the threads of the finished tasks; those threads no longer take mu_.
  void joinFinished() REQUIRES(mu_) {
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      it->second.join();
      threads_.erase(it);
    }
    finished_.clear();
  }

  Mutex mu_;  // guards the three below; a leaf: held only for their bookkeeping and joins
  CondVar ended_;
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);  // every task not yet joined
  std::vector<uint64_t> finished_ GUARDED_BY(mu_);  // tasks that have ended, not yet joined
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::stop_source stop_;
};

}  // namespace tolvex
