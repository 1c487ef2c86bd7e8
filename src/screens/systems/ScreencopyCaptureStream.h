#pragma once
// The capture stream of one output of a wlroots compositor through
// wlr-screencopy, driven by the compositor's copies and not by a clock: a
// ScreencopyClient's thread asks for a copy with damage (answered once the
// picture changed; at most one asked per minimumFrameInterval, but for the
// one after a copy that changed nothing right after one that did) and writes
// what the damage box covers into the stream's kept picture; where the box
// is the whole frame (a fullscreen window scanned out directly damages
// everything, every frame) the copy is compared with the kept picture, so
// that a small change still counts as small and an unchanged copy as
// nothing. The output queue is woken then (one wake pending at most) and
// hands the picture out, scaled to the output size, with the region in which
// it differs from the previous one; one interval after the last picture an
// unchanged screen gives its one idle frame. It ends by itself (onStop) when
// the output or the compositor goes. The pointer is drawn by the compositor
// where showsCursor was set at start().

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/KeptPicture.h"
#include "screens/CaptureSchedule.h"
#include "screens/CaptureStream.h"

namespace mirava {

namespace wlroots {
class ScreencopyClient;
struct ScreencopyPicture;
}  // namespace wlroots

namespace test {
struct ScreencopyStreamPeer;
}  // namespace test

class ScreencopyCaptureStream final : public CaptureStream,
                                      public std::enable_shared_from_this<ScreencopyCaptureStream> {
 public:
  // `output`: the compositor's name of the output ("HEADLESS-2"). `screenRect`
  // tells where the display sits in the global display space (called on the
  // output queue for each frame).
  ScreencopyCaptureStream(std::uint32_t displayID, StreamConfiguration configuration, std::string output,
                          std::function<ScreenRect()> screenRect);
  ~ScreencopyCaptureStream() override;

  std::optional<std::string> start(std::shared_ptr<Queue> queue) override;
  void stop() override;
  void updateConfiguration(const StreamConfiguration& configuration) override;
  StreamConfiguration configuration() const override { return schedule_.configuration(); }
  std::uint32_t displayID() const override { return displayID_; }

  // events: copies that changed something.
  CaptureWakes wakes() const { return schedule_.wakes(); }
  // Copies the compositor answered, changed or not; any thread.
  std::uint64_t copies() const { return copies_.load(); }

 private:
  // Hands the stream copies of its own, as the client's thread does.
  friend struct test::ScreencopyStreamPeer;
  using Cause = CaptureSchedule::Cause;

  // True when the copy changed the kept picture.
  bool take(const wlroots::ScreencopyPicture& picture);
  void failed(const std::string& message);
  void post(Cause cause);
  void wake(Cause cause);
  void serve();
  void end(const std::string& message);
  ScreenRect screenRect() const { return screenRect_ ? screenRect_() : ScreenRect{}; }

  const std::uint32_t displayID_;
  const std::string output_;
  const std::function<ScreenRect()> screenRect_;
  CaptureSchedule schedule_;
  std::unique_ptr<wlroots::ScreencopyClient> client_;
  std::atomic<std::uint64_t> copies_{0};

  // Written on the client's thread, handed out on the queue.
  std::mutex pictureLock_;
  KeptPicture kept_;
  bool havePicture_ = false;
  ChangedRegion pending_ = ChangedRegion::nothing();
  std::optional<std::string> failure_;
  std::atomic<bool> wakePending_{false};

  // Held while the stream runs on its queue, so that stop() from another thread waits for it.
  std::mutex runLock_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};
  // Not kept alive by the stream (a queue must not be destroyed from its own thread).
  std::weak_ptr<Queue> queue_;
  // Output queue only.
  bool dirty_ = true;
};

}  // namespace mirava
