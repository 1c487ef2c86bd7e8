#pragma once
// Waits for a display server's state to settle: each wait holds a condition
// checked now and after every reading of the state (check()), and ends once
// with done(true) when it holds, or done(false) when the limit passed first.
// Main thread only; the limits run on the main queue.

#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch/Queue.h"

namespace mirava {

class SettleWaits : public std::enable_shared_from_this<SettleWaits> {
 public:
  explicit SettleWaits(double limitSeconds) : limit_(limitSeconds) {}
  // False when the condition already held (done ran).
  bool await(std::function<bool()> ready, std::function<void(bool)> done);
  void check();

 private:
  struct Waiter {
    std::function<bool()> ready;
    std::function<void(bool)> done;
    std::shared_ptr<Cancellable> limit;
  };
  const double limit_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace mirava
