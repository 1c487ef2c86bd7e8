#pragma once
// The capture stream over a compositor's screen cast, driven by the pictures
// it sends and not by a clock. A PipeWire consumer of the cast's node copies
// each picture's damaged rectangles into the stream's kept picture on
// PipeWire's own thread: damage given in the desktop's coordinates (mutter 48)
// is moved by the display's place as the compositor last told it; where the
// damage cannot be trusted (none, as from mutter 43; whole pictures; not
// inside the picture; the place just changed) what differs from the kept
// picture is copied. A picture that changed nothing costs no wake. Else the output queue is woken at once (one wake
// pending at most) and hands the picture out then, or exactly when
// minimumFrameInterval has passed since the last one, scaled to the output
// size, with the region in which it differs from the stream's previous
// picture. One interval after the last picture an unchanged screen gives its
// one idle frame; then nothing runs until the next picture. The stream may be
// opened (connected to the node) before start(): a compositor makes a virtual
// monitor only once a consumer connects. It ends by itself (onStop) when the
// cast or PipeWire goes away. Whether the pointer shows is the cast's cursor
// mode, chosen when the cast is made; showsCursor is not read here.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/KeptPicture.h"
#include "platform/pipewire/StreamPlace.h"
#include "screens/CaptureSchedule.h"
#include "screens/CaptureStream.h"

namespace mirava {

namespace pipewire {
class PipeWireStream;
struct Picture;
}  // namespace pipewire

// The PipeWire node of a screen cast and the picture size asked of it.
struct PipeWireSource {
  std::uint32_t node = 0;
  // 0 x 0: the size the node offers (a cast of an existing monitor); else the
  // size asked, which a virtual monitor takes.
  int width = 0;
  int height = 0;
  // A PipeWire remote already open (the stream takes it over); -1: the
  // daemon of the process's runtime folder.
  int remoteFd = -1;
  // The node paces its pictures by the rate its monitor was made at: see
  // pipewire::StreamRequest::unpaceOnceMade.
  bool unpaceOnceMade = false;
};

class PipeWireCaptureStream final : public CaptureStream,
                                    public std::enable_shared_from_this<PipeWireCaptureStream> {
 public:
  // events: pictures that came in.
  using Wakes = CaptureWakes;

  // Where the display sits in the compositor's coordinates; empty when not known.
  using Place = std::function<std::optional<pipewire::StreamPlace>()>;

  // `screenRect` tells where the display sits in the global display space
  // (called on the output queue for each frame); `place` where it sits in the
  // compositor's coordinates (called on PipeWire's thread for each picture).
  PipeWireCaptureStream(std::uint32_t displayID, StreamConfiguration configuration, PipeWireSource source,
                        std::function<ScreenRect()> screenRect, Place place = {});
  ~PipeWireCaptureStream() override;

  // Connects to the node without a queue yet; the newest picture is kept
  // until start(). The error text when PipeWire cannot be reached. Opens
  // once; start() opens when this was not called.
  std::optional<std::string> open();
  std::optional<std::string> start(std::shared_ptr<Queue> queue) override;
  void stop() override;
  void updateConfiguration(const StreamConfiguration& configuration) override;
  StreamConfiguration configuration() const override;
  std::uint32_t displayID() const override { return displayID_; }

  Wakes wakes() const;
  // The size of the pictures the node sends; 0 x 0 before the first.
  std::pair<int, int> pictureSize() const;

 private:
  using Cause = CaptureSchedule::Cause;

  void take(const pipewire::Picture& picture);
  void failed(const std::string& message);
  void post(Cause cause);
  std::shared_ptr<Queue> outputQueue() const;
  void wake(Cause cause);
  void serve();
  void end(const std::string& message);
  ScreenRect screenRect() const;

  const std::uint32_t displayID_;
  const PipeWireSource source_;
  const std::function<ScreenRect()> screenRect_;
  const Place place_;
  CaptureSchedule schedule_;

  std::unique_ptr<pipewire::PipeWireStream> pipewire_;
  std::mutex openLock_;
  bool opened_ = false;

  // The kept picture, written on PipeWire's thread and handed out on the
  // queue; what changed in it since it was last handed out.
  mutable std::mutex pictureLock_;
  KeptPicture kept_;
  bool havePicture_ = false;
  ChangedRegion pending_ = ChangedRegion::nothing();
  std::optional<std::string> failure_;
  // PipeWire's thread only: the place the last picture was taken at.
  std::optional<pipewire::StreamPlace> lastPlace_;
  // A wake for a picture is on the queue.
  std::atomic<bool> wakePending_{false};

  // Held while the stream runs on its queue, so that stop() from another
  // thread waits for it.
  std::mutex runLock_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};
  // Not kept alive by the stream: a queue must never be destroyed from its own
  // thread, which the stream's last release inside a callback would do.
  // Set once by start(); read from PipeWire's thread too.
  mutable std::mutex queueLock_;
  std::weak_ptr<Queue> queue_;

  // Touched only on the output queue.
  bool dirty_ = true;
};

}  // namespace mirava
