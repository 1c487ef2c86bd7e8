#pragma once
// A capture stream of one display: grabs the configured part of it at most once
// per minimumFrameInterval, scales it to the output size and hands each picture
// to onFrame on the queue given to start(). A picture that differs from the last
// one is `complete`; when nothing changed the stream sends one `idle` frame
// without a picture and then stays quiet until the next change. The first
// picture after start() is always delivered. Made by ExtendedDesktop::stream();
// the owner sets the callbacks before start() and calls everything else from
// one thread (its own queue or the main thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/PixelFrame.h"
#include "platform/dispatch/Queue.h"
#include "screens/ScreenRect.h"

namespace mirava {

enum class FrameStatus { complete, idle };

struct StreamConfiguration {
  // The captured part of the display in its own points; empty: all of it.
  FloatRect sourceRect;
  // Output size in pixels; the source is scaled to fill it.
  int width = 0;
  int height = 0;
  // Seconds between grabs at least (1/30: at most 30 pictures a second).
  double minimumFrameInterval = 1.0 / 30;
  // Pictures handed out and still held by the receiver at most; a grab waits
  // (is skipped) while all of them are held.
  int queueDepth = 3;
  bool showsCursor = true;

  bool operator==(const StreamConfiguration&) const = default;
};

struct CapturedFrame {
  FrameStatus status = FrameStatus::idle;
  // BGRA at the output size; empty for idle frames.
  PixelFrame picture;
  // Where the display sat in the global display space when it was grabbed.
  ScreenRect screenRect;
  // Where the picture may differ from the stream's previous picture, in the
  // picture's pixels.
  ChangedRegion changed = ChangedRegion::everything();
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;

  // Both run on the output queue. onStop is called at most once, when the
  // stream ends by itself (display gone, grabs failing), never after stop().
  std::function<void(const CapturedFrame&)> onFrame;
  std::function<void(const std::string& message)> onStop;

  // Opens the stream's own display connection and begins grabbing on `queue`.
  // The error text when the stream cannot run; a stream starts once. The
  // stream does not keep the queue alive: its owner does.
  virtual std::optional<std::string> start(std::shared_ptr<Queue> queue) = 0;
  // Idempotent. Once it returns no callback runs any more (called on the output
  // queue it takes effect after the current callback).
  virtual void stop() = 0;
  // Takes effect from the next grab; a new output size gives a new pool.
  virtual void updateConfiguration(const StreamConfiguration& configuration) = 0;
  virtual StreamConfiguration configuration() const = 0;
  virtual std::uint32_t displayID() const = 0;
};

}  // namespace mirava
