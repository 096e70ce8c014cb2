// Tasks started by request handlers (sweeps, probes, installs). Each runs on a thread of its own;
// the group only counts them, so that a test (or anyone stopping the App) can wait for the ones
// still running. Thread-safe.
//
// A task counts as running until everything it holds is released: its function (with whatever
// it captured) and the thread's OpenSSL state (the random generators that key making and
// signing set up per thread). Left to the thread's exit, both would be released after wait()
// has returned, possibly after the App is gone or while the process exits.
#pragma once

#include <openssl/crypto.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvex {

class TaskGroup {
 public:
  // Runs `fn` on a new detached thread.
  void spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      OPENSSL_thread_stop();
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }

  // Waits until no task of the group runs.
  void wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

  ~TaskGroup() { wait(); }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace tolvex
