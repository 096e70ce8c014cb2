// The task group: wait() returns once every task has wholly ended, nested ones included.
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace tolvex {
namespace {

using namespace std::chrono_literals;

// Counts itself in `ended` when destroyed, a little late, as a task's last belongings may be.
struct LateEnd {
  explicit LateEnd(std::atomic<int>& e) : ended(e) {}
  ~LateEnd() {
    std::this_thread::sleep_for(30ms);
    ended.fetch_add(1);
  }
  std::atomic<int>& ended;
};

// Destroyed when its thread exits.
thread_local std::unique_ptr<LateEnd> atExit;

// A task's captures and its thread's thread-exit work are done when wait() returns, for a task
// that another task started too.
TEST(TaskGroup, WaitReturnsOnceTasksHaveWhollyEnded) {
  static std::atomic<int> captures{0}, threadExits{0};
  TaskGroup group;
  auto task = [&] {
    auto held = std::make_shared<LateEnd>(captures);
    return [held] { atExit = std::make_unique<LateEnd>(threadExits); };
  };
  for (int i = 0; i < 3; ++i) {
    group.spawn([&, held = std::make_shared<LateEnd>(captures)] {
      atExit = std::make_unique<LateEnd>(threadExits);
      group.spawn(task());
    });
  }
  group.wait();
  EXPECT_EQ(captures.load(), 6);
  // With MinGW-w64 a thread's thread_local destructors are not ordered before its join (under
  // Wine 5 of the 6 had run when wait() returned): there the group answers for its tasks' own
  // belongings only.
#ifndef _WIN32
  EXPECT_EQ(threadExits.load(), 6);
#endif
}

// waitFewerThan counts a thread until it is joined, also after its task has reported its work
// done, and returns as soon as one of the threads is gone.
TEST(TaskGroup, WaitFewerThanCountsThreadsUntilJoined) {
  TaskGroup group;
  std::atomic<int> workDone{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 3; ++i) {
    group.spawn([&] {
      workDone.fetch_add(1);  // as a connection leaves the cap, before its thread ends
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
  }
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    group.waitFewerThan(3);
    returned = true;
  });
  while (workDone.load() < 3) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "returned while three threads still ran";
  release = true;
  waiter.join();  // returns once one of them is joined
  group.wait();
}

// The group's stop reaches every task, running or started later; asking again says so.
TEST(TaskGroup, RequestStopReachesEveryTask) {
  TaskGroup group;
  std::atomic<int> stopped{0};
  auto task = [&] {
    auto stop = group.stopToken();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    stopped.fetch_add(1);
  };
  for (int i = 0; i < 3; ++i) group.spawn(task);
  EXPECT_TRUE(group.requestStop());
  EXPECT_FALSE(group.requestStop());
  group.spawn(task);
  group.wait();
  EXPECT_EQ(stopped.load(), 4);
}

}  // namespace
}  // namespace tolvex
