/*
 * Puts a compositor's cast in front of a PipeWireCaptureStream. start() posts the request to the
 * main queue; the answer reaches begin(), which keeps the lease, forwards the inner stream's
 * frames and stop message to this stream's callbacks and starts it on the output queue. Failures
 * met on the way go through end(), which posts onStop to that queue. The callbacks hold weak
 * pointers, so a request still waiting for its answer does not keep the stream alive.
 */
#include "screens/systems/CastCaptureStream.h"

#include "screens/ExtendedDesktop.h"
#include "screens/systems/PipeWireCaptureStream.h"

namespace mirava {

CastCaptureStream::CastCaptureStream(std::uint32_t displayID, StreamConfiguration configuration, CastStarter start,
                                     std::function<ScreenRect()> screenRect, double firstPictureLimitSeconds,
                                     std::function<std::optional<pipewire::StreamPlace>()> place)
    : displayID_(displayID),
      configuration_(std::move(configuration)),
      starter_(std::move(start)),
      screenRect_(std::move(screenRect)),
      place_(std::move(place)),
      firstPictureLimit_(firstPictureLimitSeconds) {}

CastCaptureStream::~CastCaptureStream() { stop(); }

// A nullopt here means just that the request was posted; a refused cast is reported later through
// onStop.
std::optional<std::string> CastCaptureStream::start(std::shared_ptr<Queue> queue) {
  queue_ = queue;
  std::weak_ptr<CastCaptureStream> weak = weak_from_this();
  mainQueue().async([weak, starter = starter_] {
    starter([weak](std::unique_ptr<CastLease> lease) {
      auto self = weak.lock();
      if (!self || self->stopped_) return;  // a cast that came too late goes with the lease
      if (!lease) return self->end(ExtendedDesktop::displayUnavailable());
      self->begin(std::move(lease));
    });
  });
  return std::nullopt;
}

void CastCaptureStream::stop() {
  // The exchange lets one caller through, so the destructor can follow an explicit stop() without
  // stopping anything twice.
  if (stopped_.exchange(true)) return;
  if (firstPicture_) firstPicture_->cancel();
  if (inner_) inner_->stop();
  std::unique_ptr<CastLease> lease = std::move(lease_);
  if (lease) lease->stop();
  // The lease belongs to the main thread, where the compositor's client answers.
  if (lease && !mainQueue().isCurrent()) mainQueue().async([held = std::shared_ptr<CastLease>(std::move(lease))] {});
}

void CastCaptureStream::updateConfiguration(const StreamConfiguration& configuration) {
  configuration_ = configuration;
  if (inner_) inner_->updateConfiguration(configuration);
}

void CastCaptureStream::begin(std::unique_ptr<CastLease> lease) {
  lease_ = std::move(lease);
  std::weak_ptr<CastCaptureStream> weak = weak_from_this();
  // stop() sets stopped_ before it stops the lease, so a closing that it causes itself is not
  // reported.
  lease_->onClosed = [weak] {
    if (auto self = weak.lock(); self && !self->stopped_) self->end(ExtendedDesktop::displayUnavailable());
  };
  inner_ = std::make_shared<PipeWireCaptureStream>(displayID_, configuration_, PipeWireSource{lease_->node(), 0, 0, -1},
                                                   screenRect_, place_);
  inner_->onFrame = [weak](const CapturedFrame& frame) {
    auto self = weak.lock();
    if (!self) return;
    self->pictured_ = true;
    if (self->onFrame) self->onFrame(frame);
  };
  inner_->onStop = [weak](const std::string& message) {
    if (auto self = weak.lock(); self && self->onStop && !self->stopped_) self->onStop(message);
  };
  auto queue = queue_.lock();
  if (!queue) return;
  if (auto error = inner_->start(queue)) return end(*error);
  if (firstPictureLimit_ <= 0) return;
  // The limit counts from the inner stream's start; the time the compositor took to grant the cast
  // is not part of it.
  firstPicture_ = queue->after(firstPictureLimit_, [weak] {
    if (auto self = weak.lock(); self && !self->pictured_) self->end(ExtendedDesktop::displayUnavailable());
  });
}

void CastCaptureStream::end(const std::string& message) {
  auto queue = queue_.lock();
  // The first message wins. stopped_ is looked at again on the output queue, as stop() may come
  // between posting and running.
  if (!queue || ended_.exchange(true)) return;
  std::weak_ptr<CastCaptureStream> weak = weak_from_this();
  queue->async([weak, message] {
    auto self = weak.lock();
    if (self && !self->stopped_ && self->onStop) self->onStop(message);
  });
}

}  // namespace mirava
