#pragma once
// The capture stream over the X screen, driven by the screen and not by a
// clock. Its own X connection (a ScreenGrabber) is watched on the output queue (a SerialQueue)
// for drawing, pointer and layout events; a change is read at once, or exactly
// when minimumFrameInterval has passed since the last picture, and only the
// changed rectangles are read. One interval after the last picture an
// unchanged display gives its one idle frame; then nothing runs until the next
// event. Frames come from a pool of queueDepth frames; each carries the
// region in which it differs from the stream's previous picture. The stream
// ends by itself (onStop) when the display is gone or grabs keep failing.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "screens/CaptureSchedule.h"
#include "screens/CaptureStream.h"
#include "screens/DisplaySpace.h"

namespace mirava {

namespace x11 {
class ScreenGrabber;
}

class X11CaptureStream final : public CaptureStream, public std::enable_shared_from_this<X11CaptureStream> {
 public:
  // Seconds the display may be missing, or its grabs fail, before it counts
  // as lost. A move of a monitor deletes and sets it again and may resize the
  // framebuffer, and the stream may wake any number of times in that gap.
  static constexpr double kLostAfter = 0.1;
  // Seconds a display that is still listed may lie off the framebuffer: a
  // desktop setting up its outputs (mutter giving a new output a mode of its
  // own, which the program then replaces) leaves it so for as long as the
  // desktop and the program take, longer on a busy machine.
  static constexpr double kUnsettledFor = 2.0;

  using Wakes = CaptureWakes;

  X11CaptureStream(std::uint32_t displayID, StreamConfiguration configuration);
  ~X11CaptureStream() override;

  std::optional<std::string> start(std::shared_ptr<Queue> queue) override;
  void stop() override;
  void updateConfiguration(const StreamConfiguration& configuration) override;
  StreamConfiguration configuration() const override;
  std::uint32_t displayID() const override { return displayID_; }

  Wakes wakes() const;

 private:
  struct SocketWatch;
  // socket: the wait on the connection ended; queued: events were already
  // read into Xlib's queue.
  enum class Cause { socket, queued, timer, posted };

  void post();
  void wake(Cause cause);
  void serve();
  void watch();
  void closeWatch();
  void end(const std::string& message);

  const std::uint32_t displayID_;
  CaptureSchedule schedule_;

  // Held while the stream runs on its queue, so that stop() from another
  // thread waits for it.
  std::mutex runLock_;
  bool started_ = false;
  bool stopped_ = false;
  // Not kept alive by the stream: a queue must never be destroyed from its own
  // thread, which the stream's last release inside a callback would do.
  std::weak_ptr<Queue> queue_;
  // Kept alive by its pending wait only, so that it goes with the queue's
  // context whichever of the two goes first.
  std::weak_ptr<SocketWatch> watch_;
  bool watching_ = false;

  // Touched only on the output queue.
  std::unique_ptr<x11::ScreenGrabber> grabber_;
  // The monitors as the last layout event left them.
  bool layoutStale_ = true;
  DisplaySpace space_;
  std::optional<x11::Size> framebuffer_;
  // When the display was first seen missing since it was last there, and
  // when grabs began to fail since the last that worked.
  std::optional<double> missingSince_;
  std::optional<double> failingSince_;
  bool dirty_ = true;
};

}  // namespace mirava
