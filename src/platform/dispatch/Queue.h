#pragma once
// The queue interface that non-Qt code schedules work through. SerialQueue
// (its own thread), ManualQueue (tests) and the application's Qt main queue
// implement it. Work posted to one queue runs one item at a time, in order.

#include <atomic>
#include <functional>
#include <memory>

namespace mirava {

// Handle of delayed or repeating work. cancel() may be called from any thread
// and is idempotent; work that has not started by then never starts.
class Cancellable {
 public:
  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

class Queue {
 public:
  virtual ~Queue() = default;

  // Runs work later on this queue.
  virtual void async(std::function<void()> work) = 0;
  // Runs work once on this queue after `seconds` (0 or less: as soon as possible).
  virtual std::shared_ptr<Cancellable> after(double seconds, std::function<void()> work) = 0;
  // Runs work on this queue every `interval` seconds, the first time one
  // interval from now, until cancelled.
  virtual std::shared_ptr<Cancellable> every(double interval, std::function<void()> work) = 0;
  // True when called from work running on this queue.
  virtual bool isCurrent() const = 0;
};

// The queue of the main thread. The application installs its Qt-backed queue
// at start-up, tests a ManualQueue; until then it is a ManualQueue nobody steps.
Queue& mainQueue();
void setMainQueue(std::shared_ptr<Queue> queue);

}  // namespace mirava
