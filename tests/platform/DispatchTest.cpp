/*
 * Checks two work queues: SerialQueue, which runs work on a thread of its own in real time, and
 * ManualQueue, whose clock moves only when a test advances it. The threaded tests hand results
 * back through promises and atomics, or through plain locals read only after a sync has drained
 * the queue. The manual ones need no waiting, so they can check exact times and counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/SerialQueue.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

// The captured locals need no lock: only the queue's thread writes them, and the test reads them
// after the sync.
TEST(SerialQueue, RunsWorkInOrderOnOneThread) {
  SerialQueue queue("test.order");
  std::vector<int> seen;
  std::thread::id first;
  bool sameThread = true;
  for (int i = 0; i < 100; ++i) {
    queue.async([&, i] {
      if (i == 0) first = std::this_thread::get_id();
      sameThread = sameThread && std::this_thread::get_id() == first;
      seen.push_back(i);
    });
  }
  // An empty barrier: queued last, it returns only once the hundred items before it have run.
  queue.sync([] {});
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(sameThread);
  EXPECT_NE(first, std::this_thread::get_id());
}

TEST(SerialQueue, SyncReturnsValueAndKnowsItsQueue) {
  SerialQueue queue("test.sync");
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_TRUE(queue.syncResult([&] { return queue.isCurrent(); }));
  EXPECT_EQ(queue.syncResult([] { return 42; }), 42);
}

TEST(SerialQueueDeathTest, SyncOnItsOwnQueueAborts) {
  // The threadsafe style starts the test program afresh for the child instead of carrying on after
  // a bare fork, which matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue queue("test.deadlock");
        queue.sync([&] { queue.sync([] {}); });
      },
      "sync called on its own queue");
}

TEST(SerialQueue, DelayedWorkRunsUnlessCancelled) {
  SerialQueue queue("test.after");
  std::promise<void> ran;
  std::atomic<bool> cancelledRan{false};
  // Due before the work below (0.02 against 0.05), so once that has run, the cancelled work has
  // had its chance.
  auto cancelled = queue.after(0.02, [&] { cancelledRan = true; });
  cancelled->cancel();
  queue.after(0.05, [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  queue.sync([] {});
  EXPECT_FALSE(cancelledRan);
}

TEST(SerialQueue, RepeatingTimerStopsWhenCancelled) {
  SerialQueue queue("test.every");
  std::atomic<int> ticks{0};
  std::promise<void> three;
  auto timer = queue.every(0.01, [&] {
    // Equality, not "at least": a second set_value on the promise would throw.
    if (++ticks == 3) three.set_value();
  });
  ASSERT_EQ(three.get_future().wait_for(5s), std::future_status::ready);
  // Cancelling on the queue means no tick is halfway through, so the count read next is final. The
  // sleep then spans five intervals.
  queue.sync([&] { timer->cancel(); });
  int atCancel = ticks;
  std::this_thread::sleep_for(50ms);
  queue.sync([] {});
  EXPECT_EQ(ticks, atCancel);
}

TEST(SerialQueue, DestroyingDropsPendingWork) {
  std::atomic<bool> ran{false};
  {
    SerialQueue queue("test.drop");
    queue.after(10, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

// Counts the threads that touched it and have ended since.
std::atomic<int> endedThreads{0};
// Held as a thread_local, so its destructor runs when the queue's thread exits, not when the work
// returns.
struct EndOfThread {
  ~EndOfThread() { ++endedThreads; }
};

TEST(SerialQueue, AQueueReleasedByItsOwnWorkUnwindsCleanly) {
  constexpr int queues = 8;
  const int before = endedThreads;
  for (int i = 0; i < queues; ++i) {
    auto queue = std::make_shared<SerialQueue>("test.self-release");
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    // Mutable, so that the work can reset its own captured pointer.
    queue->async([queue, ready]() mutable {
      thread_local EndOfThread marker;
      (void)marker;
      ready.wait();
      queue.reset();  // the last owner: the queue goes from inside its own work
    });
    // The order matters: the test gives up its share before it lets the work go on, which makes
    // the work's reset the last one.
    queue.reset();
    go.set_value();
  }
  // Each thread still unwinds out of the queue's loop after the queue is gone.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (endedThreads - before < queues && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(endedThreads - before, queues);
}

TEST(ManualQueue, AdvanceRunsTimedWorkInTimeOrder) {
  ManualQueue queue;
  std::vector<std::string> log;
  queue.after(2, [&] { log.push_back("b@" + std::to_string(int(queue.now()))); });
  queue.after(1, [&] { log.push_back("a@" + std::to_string(int(queue.now()))); });
  auto cancelled = queue.after(1.5, [&] { log.push_back("cancelled"); });
  queue.async([&] { log.push_back("now"); });
  cancelled->cancel();
  // Three of the four, as cancelled work no longer counts.
  EXPECT_EQ(queue.pendingCount(), 3u);
  queue.advance(0.5);
  EXPECT_EQ(log, (std::vector<std::string>{"now"}));
  // The clock goes from 0.5 to 5.5, yet each piece of work sees its own due time as now: 1, then
  // 2.
  queue.advance(5);
  EXPECT_EQ(log, (std::vector<std::string>{"now", "a@1", "b@2"}));
  EXPECT_DOUBLE_EQ(queue.now(), 5.5);
  EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(ManualQueue, RepeatingTimerFiresOncePerInterval) {
  ManualQueue queue;
  int ticks = 0;
  auto timer = queue.every(1, [&] { ++ticks; });
  queue.advance(3.5);
  EXPECT_EQ(ticks, 3);
  timer->cancel();
  queue.advance(10);
  EXPECT_EQ(ticks, 3);
}

TEST(ManualQueue, WorkPostedByWorkRunsInTheSameStep) {
  ManualQueue queue;
  bool inner = false;
  queue.async([&] {
    EXPECT_TRUE(queue.isCurrent());
    queue.async([&] { inner = true; });
  });
  // Counts the outer work and the one it posted.
  EXPECT_EQ(queue.runPending(), 2);
  EXPECT_TRUE(inner);
  EXPECT_FALSE(queue.isCurrent());
}

}  // namespace
}  // namespace mirava
