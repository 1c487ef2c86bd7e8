/*
 * Steps queued work by hand, on the thread that calls runPending() or advance(). Immediate work
 * waits in ready_ and goes first; timed work waits in a map sorted by due time on the fake clock.
 * advance() moves that clock from one due time to the next and calls runPending() at each stop.
 */
#include "platform/dispatch/ManualQueue.h"

#include <algorithm>

namespace mirava {

void ManualQueue::async(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  ready_.push_back(std::move(work));
}

std::shared_ptr<Cancellable> ManualQueue::after(double seconds, std::function<void()> work) {
  auto handle = std::make_shared<Cancellable>();
  std::lock_guard lock(mutex_);
  timed_.emplace(now_ + std::max(0.0, seconds), Timed{std::move(work), handle, 0});
  return handle;
}

std::shared_ptr<Cancellable> ManualQueue::every(double interval, std::function<void()> work) {
  auto handle = std::make_shared<Cancellable>();
  // runPending() repeats only entries whose interval is above 0, so an interval of 0 or less
  // becomes one millisecond.
  double period = interval > 0 ? interval : 1e-3;
  std::lock_guard lock(mutex_);
  timed_.emplace(now_ + period, Timed{std::move(work), handle, period});
  return handle;
}

int ManualQueue::runPending() {
  int count = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (!ready_.empty()) {
        work = std::move(ready_.front());
        ready_.erase(ready_.begin());
      } else {
        auto it = timed_.begin();
        while (it != timed_.end() && it->second.handle->isCancelled()) it = timed_.erase(it);
        if (it == timed_.end() || it->first > now_) break;
        Timed item = std::move(it->second);
        double at = it->first;
        timed_.erase(it);
        if (item.interval > 0) {
          auto repeat = item.work;
          // The repeat is queued before the work runs and shares its handle, so cancelling from
          // inside the work stops it too. With an interval of 0.5, advance(1.2) from 0 runs it at
          // 0.5 and 1.0.
          timed_.emplace(at + item.interval, Timed{std::move(repeat), item.handle, item.interval});
        }
        auto handle = item.handle;
        work = [handle, w = std::move(item.work)] {
          if (!handle->isCancelled()) w();
        };
      }
    }
    running_ = true;
    // The mutex is released by now, so the work can post to this queue without deadlocking.
    work();
    running_ = false;
    ++count;
  }
  return count;
}

void ManualQueue::advance(double seconds) {
  double target = now_ + std::max(0.0, seconds);
  runPending();
  for (;;) {
    double next;
    {
      std::lock_guard lock(mutex_);
      // Cancelled entries are skipped so that the clock makes no stop for them.
      auto it = std::find_if(timed_.begin(), timed_.end(), [](auto& entry) { return !entry.second.handle->isCancelled(); });
      if (it == timed_.end() || it->first > target) break;
      next = it->first;
    }
    now_ = std::max(now_, next);
    runPending();
  }
  now_ = target;
  runPending();
}

size_t ManualQueue::pendingCount() const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  size_t count = ready_.size();
  for (auto& [at, item] : timed_) {
    if (!item.handle->isCancelled()) ++count;
  }
  return count;
}

}  // namespace mirava
