#pragma once
// The capture stream over the X screen: its own X connection, used only on the
// output queue, grabs the display's rectangle at the configured interval with
// XShm, skips unchanged pictures (XDamage) and draws the cursor (XFixes).
// Frames come from a pool of queueDepth frames. The stream ends by itself
// (onStop) when the display is gone or grabs keep failing.

#include <memory>
#include <mutex>

#include "screens/CaptureStream.h"

namespace mirava {

namespace x11 {
class ScreenGrabber;
}

class X11CaptureStream final : public CaptureStream, public std::enable_shared_from_this<X11CaptureStream> {
 public:
  // Misses of the display, or failed grabs, in a row that end the stream. A
  // move of a monitor deletes and sets it again, so one miss is no loss.
  static constexpr int kMissesToStop = 3;

  X11CaptureStream(std::uint32_t displayID, StreamConfiguration configuration);
  ~X11CaptureStream() override;

  std::optional<std::string> start(std::shared_ptr<Queue> queue) override;
  void stop() override;
  void updateConfiguration(const StreamConfiguration& configuration) override;
  StreamConfiguration configuration() const override;
  std::uint32_t displayID() const override { return displayID_; }

 private:
  void schedule(double interval);
  void tick();
  void end(const std::string& message);

  const std::uint32_t displayID_;
  mutable std::mutex configLock_;
  StreamConfiguration configuration_;
  bool configurationChanged_ = false;

  // Held while a tick runs, so that stop() from another thread waits for it.
  std::mutex tickLock_;
  bool started_ = false;
  bool stopped_ = false;
  // Not kept alive by the stream: a queue must never be destroyed from its own
  // thread, which the stream's last release inside a tick would do.
  std::weak_ptr<Queue> queue_;
  std::shared_ptr<Cancellable> timer_;
  double interval_ = 0;

  // Touched only on the output queue.
  std::unique_ptr<x11::ScreenGrabber> grabber_;
  std::unique_ptr<PixelFramePool> pool_;
  int misses_ = 0;
  int failures_ = 0;
  bool dirty_ = true;
  bool sentIdle_ = false;
};

}  // namespace mirava
