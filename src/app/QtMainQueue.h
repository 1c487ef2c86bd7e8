#pragma once
// The main queue of the running program: work posted from any thread runs on
// the Qt main thread's event loop, one item at a time, in order; delayed and
// repeating work runs from Qt timers made on that thread. Create it on the
// main thread after the QCoreApplication and install it with setMainQueue().

#include <memory>

#include "platform/dispatch/Queue.h"

class QObject;

namespace mirava {

class QtMainQueue final : public Queue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  void async(std::function<void()> work) override;
  std::shared_ptr<Cancellable> after(double seconds, std::function<void()> work) override;
  std::shared_ptr<Cancellable> every(double interval, std::function<void()> work) override;
  bool isCurrent() const override;

 private:
  std::unique_ptr<QObject> context_;
};

}  // namespace mirava
