#include "screens/ScreenPipeline.h"

#include <algorithm>
#include <utility>

#include "model/AppLanguage.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/Trace.h"

namespace mirava {

std::string screenKeyPrefix(const std::string& key) {
  // Characters, not bytes: never cut a UTF-8 sequence in two.
  std::size_t end = 0;
  for (int characters = 0; end < key.size() && characters < 8; ++characters) {
    ++end;
    while (end < key.size() && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) ++end;
  }
  return key.substr(0, end);
}

namespace {

std::string rectText(const ScreenRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

}  // namespace

std::int64_t nextPresentationTime(std::int64_t last, double uptime) {
  return std::max(last + 1, static_cast<std::int64_t>(uptime * 1000));
}

std::string ScreenPipeline::queueLabel(const std::string& key) { return "Mirava.capture." + screenKeyPrefix(key); }

std::shared_ptr<ScreenPipeline> ScreenPipeline::make(std::string key, CaptureHooks hooks, H264Encoder::Tuning tuning) {
  return std::make_shared<ScreenPipeline>(Token{}, std::move(key), std::move(hooks), std::move(tuning));
}

ScreenPipeline::ScreenPipeline(Token, std::string key, CaptureHooks hooks, H264Encoder::Tuning tuning)
    : key_(std::move(key)),
      hooks_(std::move(hooks)),
      encoder_(std::move(tuning)),
      queue_(std::make_shared<SerialQueue>(queueLabel(key_))) {}

ScreenPipeline::~ScreenPipeline() {
  // A pipeline released without stop() still ends its stream first.
  if (stream_) stream_->stop();
  if (queue_->isCurrent()) {
    // The last reference went away on the pipeline's own queue, inside a
    // callback of the stream: neither may be destroyed under its own feet, so
    // the main queue lets go of both.
    mainQueue().async([queue = std::move(queue_), stream = std::move(stream_)] {});
    return;
  }
  // The stream goes first: it may hold the queue, whose end joins its thread.
  stream_.reset();
  queue_.reset();
}

std::optional<std::string> ScreenPipeline::start(std::optional<VDHandle> display, const CapturableDisplay& target,
                                                 int backingWidth, int backingHeight, int streamWidth,
                                                 int streamHeight, const FloatRect& sourceRect) {
  sourceRect_ = sourceRect;
  display_ = std::move(display);
  backingWidth_ = backingWidth;
  backingHeight_ = backingHeight;
  std::optional<std::uint32_t> id;
  if (display_) id = display_->displayID;
  queue_->sync([this, id] { captureID_ = id; });

  auto stream = hooks_.makeStream ? hooks_.makeStream(target, streamWidth, streamHeight, sourceRect) : nullptr;
  if (!stream) return L("The selected display is unavailable.", "所选屏幕暂不可用。");
  std::weak_ptr<ScreenPipeline> weak = weak_from_this();
  std::weak_ptr<CaptureStream> weakStream = stream;
  stream->onFrame = [weak](const CapturedFrame& frame) {
    if (auto self = weak.lock()) self->accept(frame);
  };
  stream->onStop = [weak, weakStream](const std::string& message) {
    mainQueue().async([weak, weakStream, message] {
      auto self = weak.lock();
      auto ended = weakStream.lock();
      if (self && ended && self->stream_ == ended && self->onStop) self->onStop(message);
    });
  };
  stream_ = stream;
  return stream->start(queue_);
}

void ScreenPipeline::stop() {
  if (auto stream = std::move(stream_)) stream->stop();
  stream_.reset();
  display_.reset();
  queue_->sync([this] {
    captureID_.reset();
    lastBuffer_ = PixelFrame();
    sinceEncoded_.setEverything();
    pendingLatest_ = false;
    encoder_.reset();
  });
}

void ScreenPipeline::updateStreamSize(int width, int height) {
  if (!stream_) return;
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->sinceEncoded_.setEverything();
  });
  StreamConfiguration configuration = stream_->configuration();
  configuration.width = width;
  configuration.height = height;
  configuration.sourceRect = sourceRect_;
  stream_->updateConfiguration(configuration);
}

void ScreenPipeline::resendKeyframe() {
  encoder_.requestKeyframe();
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->lastBuffer_.empty() || !self->hasSubscribers()) return;
    self->encode(self->lastBuffer_);
  });
}

void ScreenPipeline::encodeLatestIfPending() {
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->pendingLatest_ || self->lastBuffer_.empty()) return;
    self->pendingLatest_ = false;
    self->encode(self->lastBuffer_);
  });
}

std::int64_t ScreenPipeline::frameCount() const {
  std::lock_guard<std::mutex> guard(countLock_);
  return counted_;
}

void ScreenPipeline::accept(const CapturedFrame& frame) {
  if (frame.status != FrameStatus::complete) return;
  // A virtual display's frame must have been grabbed where the display sits
  // now; one from before a move or resize is stale. Mirrors are not checked.
  // The next picture's region is counted from the dropped one, so nothing is
  // known of what changed any more.
  if (frame.picture.empty()) {
    sinceEncoded_.setEverything();
    return;
  }
  if (captureID_ && frame.screenRect != ScreenRect{} && hooks_.displayBounds) {
    const ScreenRect now = hooks_.displayBounds(*captureID_);
    if (frame.screenRect != now) {
      sinceEncoded_.setEverything();
      // Held back until the screen changes again: said once per run of such frames.
      if (!droppingStale_)
        trace("Mirava screen " + screenKeyPrefix(key_) + ": a picture taken at " + rectText(frame.screenRect) +
              " was dropped, the display is at " + rectText(now));
      droppingStale_ = true;
      return;
    }
  }
  droppingStale_ = false;
  submit(frame.picture, frame.changed);
}

void ScreenPipeline::submit(const PixelFrame& picture, const ChangedRegion& changed) {
  if (lastBuffer_.empty() || lastBuffer_.width() != picture.width() || lastBuffer_.height() != picture.height()) {
    sinceEncoded_.setEverything();
  } else {
    sinceEncoded_.add(changed.clipped(picture.width(), picture.height()));
  }
  lastBuffer_ = picture;
  {
    std::lock_guard<std::mutex> guard(countLock_);
    ++counted_;
  }
  if (!hasSubscribers()) return;
  if (isCongested()) {
    pendingLatest_ = true;
    return;
  }
  pendingLatest_ = false;
  encode(picture);
}

void ScreenPipeline::encode(const PixelFrame& picture) {
  // Strictly rising, even for re-encodes within one millisecond.
  lastPTS_ = nextPresentationTime(lastPTS_, clock());
  encoder_.encode(picture, lastPTS_, sinceEncoded_);
  sinceEncoded_.setNothing();
}

}  // namespace mirava
