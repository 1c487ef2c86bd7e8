/*
 * Passes each marked stage, with its time in steady-clock seconds, to the one observer set;
 * without one a mark does nothing.
 */
#include "platform/PictureStages.h"

#include <chrono>

namespace mirava {

namespace detail {
std::atomic<PictureStageObserver> pictureStageObserver{nullptr};
}

void setPictureStageObserver(PictureStageObserver observer) { detail::pictureStageObserver.store(observer); }

double pictureStageClock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void markPictureStageNow(PictureStage stage) { markPictureStageAt(stage, pictureStageClock()); }

void markPictureStageAt(PictureStage stage, double seconds) {
  // Loaded once into a local, so a concurrent change to null cannot fall between test and call.
  if (auto observer = detail::pictureStageObserver.load(std::memory_order_relaxed)) observer(stage, seconds);
}

}  // namespace mirava
