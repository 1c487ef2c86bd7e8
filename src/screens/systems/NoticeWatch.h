#pragma once
// Display watches of a display system whose server tells of every change
// itself (a compositor): the system makes each watch here and calls notify()
// after each change it read; every running watch then runs its onChange on
// its own queue. Made, notified and dropped on the main thread; a watch's
// start() and stop() may come from its queue's thread.

#include <memory>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "screens/DisplaySystem.h"

namespace mirava {

class NoticeWatches {
 public:
  // A watch whose notices run on `queue` (which outlives it); owned by the
  // caller, forgotten here once dropped.
  std::unique_ptr<DisplayWatch> make(Queue& queue);
  void notify();

  class Watch;

 private:
  std::vector<std::weak_ptr<Watch>> watches_;
};

}  // namespace mirava
