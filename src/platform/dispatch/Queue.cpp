/*
 * Keeps the main queue in one mutex-guarded slot, filled with a ManualQueue on first use.
 */
#include "platform/dispatch/Queue.h"

#include <mutex>

#include "platform/dispatch/ManualQueue.h"

namespace mirava {

namespace {
std::mutex mainMutex;
std::shared_ptr<Queue>& mainSlot() {
  static std::shared_ptr<Queue> queue = std::make_shared<ManualQueue>();
  return queue;
}
}  // namespace

Queue& mainQueue() {
  std::lock_guard lock(mainMutex);
  return *mainSlot();
}

void setMainQueue(std::shared_ptr<Queue> queue) {
  std::lock_guard lock(mainMutex);
  // Null installs a fresh ManualQueue, so mainQueue() still has an object to dereference.
  mainSlot() = queue ? std::move(queue) : std::make_shared<ManualQueue>();
}

}  // namespace mirava
