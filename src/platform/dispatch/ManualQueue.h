#pragma once
// A queue that runs nothing by itself: tests step it. Its clock is a fake one
// that only moves when advance() is called, so delayed work and timers fire
// exactly when a test says time has passed. Not thread-safe beyond async().

#include <map>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "platform/dispatch/Queue.h"

namespace mirava {

class ManualQueue final : public Queue {
 public:
  void async(std::function<void()> work) override;
  std::shared_ptr<Cancellable> after(double seconds, std::function<void()> work) override;
  std::shared_ptr<Cancellable> every(double interval, std::function<void()> work) override;
  bool isCurrent() const override { return running_; }

  // Runs every item that is due now, including items they post; returns how many ran.
  int runPending();
  // Moves the fake clock forward, running due work at each step in time order.
  void advance(double seconds);
  double now() const { return now_; }
  Clock clock() const { return [this] { return now_; }; }
  // Number of items waiting (immediate or delayed, cancelled ones excluded).
  size_t pendingCount() const;

 private:
  struct Timed {
    std::function<void()> work;
    std::shared_ptr<Cancellable> handle;
    double interval;  // 0 for one-shot
  };
  std::mutex mutex_;
  std::vector<std::function<void()>> ready_;
  std::multimap<double, Timed> timed_;
  double now_ = 0;
  bool running_ = false;
};

}  // namespace mirava
