// A first-in first-out queue with a fixed room, between threads: producers wait while it is
// full (back-pressure), or are refused at once with tryPush; consumers wait while it is empty. The
// sweep's jobs, the progress records for the support server and the pieces a download hashes all
// travel on one.
//
// Closing it ends it in order: pushes are refused from then on, consumers take what is left and
// then end. Cancelling it also drops what is left. waitDrained waits until everything pushed has
// been taken and handled.
//
// Thread-safe. Its lock is a leaf: held only for the queue's own bookkeeping, never while an item
// is handled or a caller waits for something else.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "base/stop.h"

namespace tolvex {

template <class T>
class BoundedQueue {
 public:
  // A queue that holds at most `room` items (at least one).
  explicit BoundedQueue(size_t room) : room_(room > 0 ? room : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `item`, first waiting while the queue is full. Returns false, dropping `item`, once
  // the queue is closed (also when the close ends the wait).
  bool push(T item) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && items_.size() >= room_) changed_.wait(mu_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    changed_.notifyAll();
    return true;
  }

  // Appends `item` at once when there is room and the queue is open; otherwise drops it. Never
  // waits: for producers that must not be held up, and decide themselves what a full queue means.
  bool tryPush(T item) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= room_) return false;
    items_.push_back(std::move(item));
    changed_.notifyAll();
    return true;
  }

  // Takes the oldest item, waiting while the queue is empty and open; nullopt once it is closed
  // and empty. The item counts as handled as soon as it is taken.
  std::optional<T> pop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && items_.empty()) changed_.wait(mu_);
    return takeFront();
  }

  // The oldest item if one waits, at once; nullopt otherwise.
  std::optional<T> tryPop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return takeFront();
  }

  // Takes the oldest item as pop() does and runs `handle(item)` on it, without the queue's lock;
  // the item counts as handled only once `handle` has returned (see waitDrained). Returns false,
  // without calling `handle`, once the queue is closed and empty.
  template <class F>
  bool consume(F&& handle) EXCLUDES(mu_) {
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      while (!closed_ && items_.empty()) changed_.wait(mu_);
      item = takeFront();
      if (!item) return false;
      ++handling_;
    }
    handle(*item);
    MutexLock lock(mu_);
    --handling_;
    changed_.notifyAll();
    return true;
  }

  // Ends the queue: pushes are refused from now on (waiting ones too), and pop and consume hand
  // out what is left, then end. Any thread; idempotent.
  void close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    changed_.notifyAll();
  }

  // Closes the queue and drops the items still waiting, for a stop that does not wait for them.
  void cancel() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    items_.clear();
    changed_.notifyAll();
  }

  // Waits until no item waits in the queue and every item that consume took has been handled.
  // Returns false when `stop` is requested first (seen within kStopCheck).
  bool waitDrained(const StopSignal& stop = {}) EXCLUDES(mu_) {
    for (;;) {
      {
        MutexLock lock(mu_);
        if (items_.empty() && handling_ == 0) return true;
        changed_.waitFor(mu_, kStopCheck);
        if (items_.empty() && handling_ == 0) return true;
      }
      // Asked without the queue's lock, which stays a leaf.
      if (stop.requested()) return false;
    }
  }

  // How many items wait. One that pop or consume has taken no longer counts.
  size_t size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> takeFront() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    changed_.notifyAll();
    return item;
  }

  const size_t room_;
  mutable Mutex mu_;
  CondVar changed_;  // any change of the items, of handling_ or of closed_
  std::deque<T> items_ GUARDED_BY(mu_);
  size_t handling_ GUARDED_BY(mu_) = 0;  // items taken by consume and still being handled
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tolvex
