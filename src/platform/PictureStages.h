#pragma once
// When one picture reaches each step of its way through capture and
// encoding, for a benchmark that wants to see where the time goes. The
// program sets no observer: a mark then costs one relaxed atomic load. The
// observer runs on the thread that reached the step (PipeWire's, the
// screencopy client's, a capture queue, the encoder's and its output
// thread), so it must be quick and safe on any thread; set it before the
// pictures flow and clear it once they stopped.

#include <atomic>

namespace mirava {

enum class PictureStage {
  produced,   // the compositor's own time for the frame, where it tells one
  arrived,    // the compositor's buffer is in our hands
  kept,       // what changed in it is in the stream's kept picture
  handedOut,  // the stream handed the picture out at the output size
  converted,  // the encoder has it in I420
  encoded,    // x264 has coded it
  delivered,  // the encoder's output thread hands the frame on
};

// `seconds` on the steady clock.
using PictureStageObserver = void (*)(PictureStage stage, double seconds);

namespace detail {
extern std::atomic<PictureStageObserver> pictureStageObserver;
}

// nullptr: nobody listens.
void setPictureStageObserver(PictureStageObserver observer);

inline bool pictureStagesObserved() {
  return detail::pictureStageObserver.load(std::memory_order_relaxed) != nullptr;
}

// Seconds on the steady clock, as the marks count them.
double pictureStageClock();

// `stage` reached now; nothing when nobody listens.
void markPictureStageNow(PictureStage stage);
inline void markPictureStage(PictureStage stage) {
  if (pictureStagesObserved()) markPictureStageNow(stage);
}
// `stage` reached at `seconds` on the steady clock (a time a compositor told).
void markPictureStageAt(PictureStage stage, double seconds);

}  // namespace mirava
