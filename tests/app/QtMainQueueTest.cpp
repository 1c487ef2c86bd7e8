// The Qt main queue: work from any thread runs on the main thread in order,
// delayed and repeating work runs from timers made there, and cancelled work
// never runs.

#include "app/QtMainQueue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

#include "window/QtTestApplication.h"

namespace mirava {
namespace {

// Keeps the main thread's event loop turning until a condition holds or ten seconds have passed,
// which is what lets queued work and timers run in these tests. Work is handed to the fixture's
// queue from the main thread or from a thread that is joined first, and its effects are checked
// after the spin.
bool spinUntil(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class QtMainQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { test::qtTestApplication(); }
  QtMainQueue queue;
};

TEST_F(QtMainQueueTest, WorkFromOtherThreadsRunsOnTheMainThreadInOrder) {
  std::vector<int> order;
  std::atomic<bool> allOnMain{true};
  std::thread poster([&] {
    EXPECT_FALSE(queue.isCurrent());
    for (int i = 0; i < 50; ++i) {
      // `i` is copied because the work runs after the loop has moved on. `order` needs no lock as
      // long as all the work runs on the main thread.
      queue.async([&, i] {
        allOnMain = allOnMain && QThread::currentThread() == QCoreApplication::instance()->thread() &&
                    queue.isCurrent();
        order.push_back(i);
      });
    }
  });
  poster.join();
  ASSERT_TRUE(spinUntil([&] { return order.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(allOnMain);
}

TEST_F(QtMainQueueTest, DelayedWorkRunsUnlessCancelled) {
  bool ran = false, cancelledRan = false;
  auto kept = queue.after(0.02, [&] { ran = true; });
  auto dropped = queue.after(0.01, [&] { cancelledRan = true; });
  // Cancelled before the event loop turns again, so the timer has had no chance to fire.
  dropped->cancel();
  std::atomic<bool> fromThread{false};
  std::thread([&] { queue.after(0.01, [&] { fromThread = true; }); }).join();
  ASSERT_TRUE(spinUntil([&] { return ran && fromThread; }));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
  EXPECT_FALSE(cancelledRan);
}

TEST_F(QtMainQueueTest, RepeatingWorkStopsWhenCancelled) {
  int ticks = 0;
  std::shared_ptr<Cancellable> timer;
  // `timer` is captured by reference and assigned before any tick can run, so the third tick finds
  // it set.
  timer = queue.every(0.005, [&] {
    if (++ticks == 3) timer->cancel();
  });
  ASSERT_TRUE(spinUntil([&] { return ticks >= 3; }));
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 60) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // The 60 ms above are twelve periods, and none of them may bring a fourth tick.
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace mirava
