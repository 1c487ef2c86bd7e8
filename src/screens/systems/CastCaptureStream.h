#pragma once
// The capture of a display through a compositor's screen cast asked for at
// start(): once the cast is held, a PipeWireCaptureStream reads its node's
// pictures; the stream ends by itself (onStop, once, on its output queue)
// when the cast cannot be made, closes, gives no picture within its first
// picture limit (where one is set: a stream the session manager never links
// gives none, and no error either) or PipeWire goes. The cast is asked
// for and released on the main queue, where compositor clients answer; the
// stream itself follows CaptureStream's threading.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/pipewire/StreamPlace.h"
#include "screens/CaptureStream.h"

namespace mirava {

class PipeWireCaptureStream;

// A compositor's cast held by the capture: its PipeWire node; stop() or
// destruction ends it. The lease calls onClosed (main queue) when the cast
// ended by itself.
class CastLease {
 public:
  virtual ~CastLease() = default;
  virtual std::uint32_t node() const = 0;
  // The output the cast made, where the compositor names it at once; else
  // empty, and the new output is told apart from the ones before it.
  virtual std::string output() const { return {}; }
  virtual void stop() = 0;
  std::function<void()> onClosed;
};

// The lease of a compositor client's cast: any type with nodeId(), stop()
// and an onClosed member.
template <class Cast>
class CastHolder final : public CastLease {
 public:
  explicit CastHolder(std::unique_ptr<Cast> cast) : cast_(std::move(cast)) {
    cast_->onClosed = [this] {
      if (onClosed) onClosed();
    };
  }
  std::uint32_t node() const override { return cast_->nodeId(); }
  void stop() override { cast_->stop(); }

 private:
  std::unique_ptr<Cast> cast_;
};

template <class Cast>
std::unique_ptr<CastLease> leaseOf(std::unique_ptr<Cast> cast) {
  return std::make_unique<CastHolder<Cast>>(std::move(cast));
}

// Asks for the cast; `done` runs once on the main queue with the lease, or
// null when it could not be made.
using CastStarter = std::function<void(std::function<void(std::unique_ptr<CastLease>)> done)>;

class CastCaptureStream final : public CaptureStream, public std::enable_shared_from_this<CastCaptureStream> {
 public:
  // `firstPictureLimitSeconds` 0 sets no limit; `place` as PipeWireCaptureStream's.
  CastCaptureStream(std::uint32_t displayID, StreamConfiguration configuration, CastStarter start,
                    std::function<ScreenRect()> screenRect, double firstPictureLimitSeconds,
                    std::function<std::optional<pipewire::StreamPlace>()> place = {});
  ~CastCaptureStream() override;

  std::optional<std::string> start(std::shared_ptr<Queue> queue) override;
  void stop() override;
  void updateConfiguration(const StreamConfiguration& configuration) override;
  StreamConfiguration configuration() const override { return configuration_; }
  std::uint32_t displayID() const override { return displayID_; }

 private:
  void begin(std::unique_ptr<CastLease> lease);
  void end(const std::string& message);

  const std::uint32_t displayID_;
  StreamConfiguration configuration_;
  CastStarter starter_;
  std::function<ScreenRect()> screenRect_;
  std::function<std::optional<pipewire::StreamPlace>()> place_;
  std::weak_ptr<Queue> queue_;
  std::unique_ptr<CastLease> lease_;
  const double firstPictureLimit_;
  std::shared_ptr<PipeWireCaptureStream> inner_;
  std::shared_ptr<Cancellable> firstPicture_;
  std::atomic<bool> pictured_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> ended_{false};
};

}  // namespace mirava
