#pragma once
// Captures one iPad's screen (a virtual display, or a region of the main
// display when mirroring) and encodes it with its own H264Encoder. Pictures
// arrive on the serial queue "Mirava.capture.<first 8 characters of the key>",
// which also runs every encode; while the screen is congested only the newest
// picture is held, and relief encodes it. The owner (the screen backend) calls
// start/stop/updateStreamSize on the main thread; resendKeyframe,
// encodeLatestIfPending and frameCount may be called from any thread. onStop
// runs on the main queue. Held by shared_ptr (make()); release it after stop().

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/PixelFrame.h"
#include "screens/CaptureStream.h"
#include "screens/DisplaySystem.h"
#include "screens/H264Encoder.h"
#include "screens/ScreenRect.h"
#include "screens/VirtualDisplay.h"

namespace mirava {

class SerialQueue;

// The presentation time of the next encoded picture in milliseconds: the
// uptime's whole milliseconds, but always above the last one.
std::int64_t nextPresentationTime(std::int64_t last, double uptime);

// The first 8 characters of a screen key (the whole key when shorter), as
// queue labels and trace lines name a screen.
std::string screenKeyPrefix(const std::string& key);

// What the pipeline needs of the display system: a capture stream of a display
// (not started) and a display's current rectangle, read on the pipeline's queue.
struct CaptureHooks {
  std::function<std::shared_ptr<CaptureStream>(const CapturableDisplay& target, int width, int height,
                                               const FloatRect& sourceRect)>
      makeStream;
  std::function<ScreenRect(std::uint32_t displayID)> displayBounds;
};

inline CaptureHooks systemCaptureHooks() {
  return {[](const CapturableDisplay& target, int width, int height, const FloatRect& sourceRect) {
            return displaySystem().stream(target, width, height, sourceRect);
          },
          [](std::uint32_t displayID) { return displaySystem().rect(displayID); }};
}

class ScreenPipeline : public std::enable_shared_from_this<ScreenPipeline> {
 public:
  static std::shared_ptr<ScreenPipeline> make(std::string key, CaptureHooks hooks = systemCaptureHooks(),
                                              H264Encoder::Tuning tuning = {});
  struct Token {
   private:
    friend class ScreenPipeline;
    Token() = default;
  };
  ScreenPipeline(Token, std::string key, CaptureHooks hooks, H264Encoder::Tuning tuning);
  ~ScreenPipeline();
  ScreenPipeline(const ScreenPipeline&) = delete;
  ScreenPipeline& operator=(const ScreenPipeline&) = delete;

  // "Mirava.capture." followed by screenKeyPrefix(key).
  static std::string queueLabel(const std::string& key);

  const std::string& key() const { return key_; }
  H264Encoder& encoder() { return encoder_; }
  // Pixel size of the captured display or region before scaling.
  int backingWidth() const { return backingWidth_; }
  int backingHeight() const { return backingHeight_; }
  // The virtual display held, when there is one (mirrors hold none).
  const std::optional<VDHandle>& display() const { return display_; }

  // Hooks, set by the owner before start(). The first two are called on the
  // pipeline's queue and must not wait for it.
  std::function<bool()> hasSubscribers = [] { return true; };
  std::function<bool()> isCongested = [] { return false; };
  std::function<void(const std::string& message)> onStop;
  // Uptime in seconds, for presentation times; read on the pipeline's queue.
  Clock clock = uptimeClock;

  // Starts capturing `target`; the error text when the stream cannot start
  // (the stream then stays stored, and stop() still stops it).
  std::optional<std::string> start(std::optional<VDHandle> display, const CapturableDisplay& target,
                                   int backingWidth, int backingHeight, int streamWidth, int streamHeight,
                                   const FloatRect& sourceRect);
  // Stops the stream, releases the display and drops the held picture; the
  // encoder starts afresh. Never fails.
  void stop();
  // The output pixel size from the next grab on.
  void updateStreamSize(int width, int height);
  // Forces a key frame and re-encodes the newest picture, even while congested.
  void resendKeyframe();
  // Encodes the picture held back by congestion, if any.
  void encodeLatestIfPending();
  // Pictures accepted so far; only grows.
  std::int64_t frameCount() const;

 private:
  // On the queue.
  void accept(const CapturedFrame& frame);
  void submit(const PixelFrame& picture, const ChangedRegion& changed);
  void encode(const PixelFrame& picture);

  const std::string key_;
  const CaptureHooks hooks_;
  H264Encoder encoder_;

  // Main thread only.
  std::optional<VDHandle> display_;
  int backingWidth_ = 0;
  int backingHeight_ = 0;
  std::shared_ptr<CaptureStream> stream_;
  FloatRect sourceRect_;

  // The queue's own.
  std::optional<std::uint32_t> captureID_;
  PixelFrame lastBuffer_;
  // Where lastBuffer_ may differ from the last picture encoded: every
  // picture accepted since (those held back under congestion or while nobody
  // watched too) adds its changed region.
  ChangedRegion sinceEncoded_ = ChangedRegion::everything();
  bool pendingLatest_ = false;
  // A frame was dropped as taken elsewhere and none accepted since (told once).
  bool droppingStale_ = false;
  std::int64_t lastPTS_ = 0;

  mutable std::mutex countLock_;  // guards counted_
  std::int64_t counted_ = 0;

  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace mirava
