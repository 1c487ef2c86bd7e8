#pragma once
// The timing and the frames that every capture stream shares: the stream's
// configuration (set from any thread), at most one picture per
// minimumFrameInterval, one idle frame one interval after the last picture,
// a timer of the stream's own only while a picture or the idle frame is owed,
// and the pool of output frames. Apart from the configuration, touched only
// on the stream's output queue, under the stream's run lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/PixelFrame.h"
#include "platform/dispatch/Queue.h"
#include "screens/CaptureStream.h"

namespace mirava {

// How often a capture stream ran on its queue, by cause; read from any thread.
struct CaptureWakes {
  std::uint64_t events = 0;  // the source had something (X events, a picture)
  std::uint64_t timer = 0;   // a deadline of the stream's own
  std::uint64_t posted = 0;  // start() or a new configuration
  std::uint64_t total() const { return events + timer + posted; }
};

// The part of a monitor at `monitor` to read for `source` (in the monitor's
// own points; empty: all of it), kept inside the monitor.
PixelRect captureArea(const PixelRect& monitor, const FloatRect& source);

class CaptureSchedule {
 public:
  enum class Cause { events, timer, posted };

  // A deadline counts as reached this close to it, so that a timer that fires
  // on time never waits again for a sliver.
  static constexpr double kSlack = 1e-4;
  // Seconds on the steady clock.
  static double now();

  explicit CaptureSchedule(StreamConfiguration configuration) : configuration_(configuration) {}

  // Any thread.
  void setConfiguration(const StreamConfiguration& configuration);
  StreamConfiguration configuration() const;
  CaptureWakes wakes() const;

  // `wake` runs on `queue` at the stream's own deadlines.
  void attach(std::weak_ptr<Queue> queue, std::function<void()> wake);
  // Counts a run of the stream; a timer that fired is gone.
  void woke(Cause cause);
  // The configuration for this run; `changed` when it is new since the last.
  StreamConfiguration take(bool& changed);

  // When the next picture may go out (now, before the first).
  double due(double time) const;
  bool isDue(double time) const { return time + kSlack >= due(time); }
  // A wake at `at`; an earlier one already asked for stands.
  void armTimer(double at);
  // A wake one interval from `time` at the least, to try again.
  void retry(double time) { armTimer(time + std::max(interval_, 0.001)); }
  void cancel();
  // True once after each picture: the idle frame is owed.
  bool owesIdle() const { return !sentIdle_; }
  bool takeIdle();
  // A frame of the pool of width x height (queueDepth of them); empty while
  // every one is still held (a wake to try again is armed then).
  std::optional<PixelFrame> frame(double time, int width, int height);
  // A picture went out at `time`: the next, or the idle frame, one interval on.
  void pictured(double time);

 private:
  mutable std::mutex configLock_;
  StreamConfiguration configuration_;
  bool configurationChanged_ = false;

  std::atomic<std::uint64_t> eventWakes_{0};
  std::atomic<std::uint64_t> timerWakes_{0};
  std::atomic<std::uint64_t> postedWakes_{0};

  std::weak_ptr<Queue> queue_;
  std::function<void()> wake_;
  std::shared_ptr<Cancellable> timer_;
  double timerAt_ = 0;
  double interval_ = 1.0 / 30;
  int queueDepth_ = 3;
  std::unique_ptr<PixelFramePool> pool_;
  std::optional<double> lastPicture_;
  // Nothing owed until the first picture went out.
  bool sentIdle_ = true;
};

}  // namespace mirava
