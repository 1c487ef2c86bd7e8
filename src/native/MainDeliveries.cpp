#include "native/MainDeliveries.h"

#include <utility>

#include "platform/dispatch/Queue.h"

namespace mirava {

std::shared_ptr<MainDeliveries> MainDeliveries::make() {
  return std::shared_ptr<MainDeliveries>(new MainDeliveries());
}

void MainDeliveries::post(std::string foldKey, std::function<void()> work) {
  {
    std::lock_guard guard(lock_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->key == foldKey) {
        waiting_.erase(it);
        break;
      }
    }
    waiting_.push_back({std::move(foldKey), std::move(work)});
    if (scheduled_) return;
    scheduled_ = true;
  }
  mainQueue().async([self = shared_from_this()] { self->run(); });
}

void MainDeliveries::run() {
  std::list<Entry> batch;
  {
    std::lock_guard guard(lock_);
    batch.swap(waiting_);
    scheduled_ = false;
  }
  // What is posted while the batch runs waits for a block of its own, so
  // other main-queue work gets its turn in between.
  for (auto& entry : batch) entry.work();
}

std::size_t MainDeliveries::waiting() const {
  std::lock_guard guard(lock_);
  return waiting_.size();
}

}  // namespace mirava
