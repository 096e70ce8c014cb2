// The bounded queue: order and back-pressure, the two ways to end it, and waiting until what
// was pushed has been handled.
#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/process.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::waitFor;

TEST(BoundedQueue, KeepsOrderAndMakesAProducerWaitForRoom) {
  BoundedQueue<int> q(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.push(i));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.push(3));
    pushed = true;
  });
  EXPECT_FALSE(waitFor([&] { return pushed.load(); }, 100ms)) << "pushed into a full queue";
  EXPECT_EQ(q.pop(), 0);
  producer.join();
  for (int want : {1, 2, 3}) EXPECT_EQ(q.pop(), want);
  EXPECT_EQ(q.tryPop(), std::nullopt);
  EXPECT_EQ(q.size(), 0u);
}

// tryPush never waits: it refuses an item while the queue is full or once it is closed, and
// takes it again as soon as there is room.
TEST(BoundedQueue, TryPushRefusesAtOnceWhenFullOrClosed) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(0));
  EXPECT_TRUE(q.tryPush(1));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.tryPush(2));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_EQ(q.pop(), 0);
  EXPECT_TRUE(q.tryPush(3));
  q.close();
  EXPECT_FALSE(q.tryPush(4));
  std::vector<int> got;
  while (auto v = q.pop()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
}

// close() lets what was pushed be taken; cancel() drops it. Both refuse further pushes and end
// the waits of producers and consumers.
TEST(BoundedQueue, CloseHandsOutWhatIsLeftAndCancelDropsIt) {
  struct Case {
    const char* name;
    bool cancel;
    std::vector<int> left;  // what the consumers still get
  };
  const Case kCases[] = {{"close", false, {0, 1}}, {"cancel", true, {}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(2);
    q.push(0);
    q.push(1);
    std::atomic<int> refused{0};
    std::thread waiting([&] { refused += q.push(2) ? 0 : 1; });  // waits for room
    ASSERT_FALSE(waitFor([&] { return refused.load() > 0; }, 50ms));
    c.cancel ? q.cancel() : q.close();
    waiting.join();
    EXPECT_EQ(refused.load(), 1);
    EXPECT_FALSE(q.push(3));
    std::vector<int> got;
    while (auto v = q.pop()) got.push_back(*v);
    EXPECT_EQ(got, c.left);
    EXPECT_FALSE(q.consume([](int) { ADD_FAILURE() << "nothing is left to handle"; }));
  }
}

// waitDrained returns only once the item a consumer took has been handled, not when it was
// taken; a stop ends the wait.
TEST(BoundedQueue, WaitDrainedWaitsForTheItemBeingHandled) {
  BoundedQueue<int> q(4);
  std::atomic<bool> release{false}, handling{false};
  std::thread consumer([&] {
    while (q.consume([&](int) {
      handling = true;
      while (!release.load()) std::this_thread::sleep_for(1ms);
    })) {
    }
  });
  q.push(1);
  ASSERT_TRUE(waitFor([&] { return handling.load(); }));
  EXPECT_EQ(q.size(), 0u) << "taken out, still being handled";

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  EXPECT_FALSE(q.waitDrained(stop.get_token())) << "the stop ends the wait";
  stopper.join();

  std::atomic<bool> drained{false};
  std::thread waiter([&] { drained = q.waitDrained(); });
  EXPECT_FALSE(waitFor([&] { return drained.load(); }, 100ms));
  release = true;
  waiter.join();
  EXPECT_TRUE(drained.load());
  q.close();
  consumer.join();
}

}  // namespace
}  // namespace tolvex
