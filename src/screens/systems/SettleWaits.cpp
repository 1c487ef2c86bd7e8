/*
 * Keeps open waits in waiters_ and ends each by whichever comes first, a check() that finds its
 * condition true or its timer on the main queue.
 */
#include "screens/systems/SettleWaits.h"

#include <algorithm>

namespace mirava {

bool SettleWaits::await(std::function<bool()> ready, std::function<void(bool)> done) {
  if (ready()) {
    done(true);
    return false;
  }
  auto waiter = std::make_shared<Waiter>(Waiter{std::move(ready), std::move(done), nullptr});
  std::weak_ptr<SettleWaits> weak = weak_from_this();
  std::weak_ptr<Waiter> weakWaiter = waiter;
  waiter->limit = mainQueue().after(limit_, [weak, weakWaiter] {
    auto self = weak.lock();
    auto waiter = weakWaiter.lock();
    if (!self || !waiter) return;
    std::erase(self->waiters_, waiter);
    waiter->done(false);
  });
  waiters_.push_back(std::move(waiter));
  return true;
}

void SettleWaits::check() {
  // The list is moved out first because done may call await(), which adds to waiters_ while this
  // loop runs.
  auto pending = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : pending) {
    if (waiter->ready()) {
      waiter->limit->cancel();
      waiter->done(true);
    } else {
      waiters_.push_back(waiter);
    }
  }
}

}  // namespace mirava
