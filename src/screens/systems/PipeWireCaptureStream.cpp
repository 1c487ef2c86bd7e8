#include "screens/systems/PipeWireCaptureStream.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "model/AppLanguage.h"
#include "platform/PictureRows.h"
#include "platform/pipewire/PipeWireStream.h"
#include "platform/pipewire/StreamPlace.h"
#include "screens/systems/KeptHandOut.h"

namespace mirava {

namespace {

std::string unavailableMessage() {
  return L("The selected display is unavailable. Try again in a moment.", "所选屏幕暂不可用，请稍后重试。");
}

}  // namespace

PipeWireCaptureStream::PipeWireCaptureStream(std::uint32_t displayID, StreamConfiguration configuration,
                                             PipeWireSource source, std::function<ScreenRect()> screenRect,
                                             Place place)
    : displayID_(displayID),
      source_(source),
      screenRect_(std::move(screenRect)),
      place_(std::move(place)),
      schedule_(configuration),
      pipewire_(std::make_unique<pipewire::PipeWireStream>()) {}

PipeWireCaptureStream::~PipeWireCaptureStream() {
  // No callback of PipeWire's thread runs once this returns.
  pipewire_->stop();
  schedule_.cancel();
  // A remote handed over is PipeWire's once opened, else still ours.
  if (!opened_ && source_.remoteFd >= 0) ::close(source_.remoteFd);
}

std::optional<std::string> PipeWireCaptureStream::open() {
  std::lock_guard<std::mutex> guard(openLock_);
  if (opened_ || stopped_) return unavailableMessage();
  opened_ = true;
  // The stream outlives its callbacks: its destructor stops PipeWire first.
  pipewire_->onPicture = [this](const pipewire::Picture& picture) { take(picture); };
  pipewire_->onError = [this](const std::string& message) { failed(message); };
  pipewire::StreamRequest request;
  request.node = source_.node;
  request.width = source_.width;
  request.height = source_.height;
  request.remoteFd = source_.remoteFd;
  request.unpaceOnceMade = source_.unpaceOnceMade;
  if (auto error = pipewire_->start(request)) {
    std::lock_guard<std::mutex> pictureGuard(pictureLock_);
    failure_ = *error;
    return unavailableMessage();
  }
  return std::nullopt;
}

std::optional<std::string> PipeWireCaptureStream::start(std::shared_ptr<Queue> queue) {
  bool opened;
  {
    std::lock_guard<std::mutex> guard(openLock_);
    opened = opened_;
  }
  if (!opened) {
    if (auto error = open()) return error;
  }
  {
    std::lock_guard<std::mutex> guard(runLock_);
    if (started_ || stopped_ || !queue) return unavailableMessage();
    {
      std::lock_guard<std::mutex> pictureGuard(pictureLock_);
      if (failure_) return unavailableMessage();
    }
    started_ = true;
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    queue_ = queue;
    schedule_.attach(queue, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->wake(Cause::timer);
    });
  }
  // The first picture goes out once it is there; a picture kept before now
  // goes out at once.
  post(Cause::posted);
  return std::nullopt;
}

// On PipeWire's thread.
void PipeWireCaptureStream::take(const pipewire::Picture& picture) {
  const PixelRect crop = picture.crop;
  if (crop.isEmpty()) return;
  // Read before the picture's lock: the display system answers under a lock of its own.
  const std::optional<pipewire::StreamPlace> place = place_ ? place_() : std::nullopt;
  // Pictures taken while the display moved may have had their damage read
  // at the old place: this one is compared whole.
  const bool moved = place != lastPlace_;
  lastPlace_ = place;
  const auto damage =
      moved ? std::nullopt : pipewire::damageInPicture(picture.damage, picture.width, picture.height, place);
  // The damage inside the crop, in the picture's own coordinates.
  std::optional<std::vector<PixelRect>> parts;
  if (damage) {
    parts.emplace();
    for (const PixelRect& d : *damage) {
      int x = std::max(d.x, crop.x), y = std::max(d.y, crop.y);
      int right = std::min(d.maxX(), crop.maxX()), bottom = std::min(d.maxY(), crop.maxY());
      if (right > x && bottom > y) parts->push_back(PixelRect{x - crop.x, y - crop.y, right - x, bottom - y});
    }
  }
  const PictureRows rows{picture.data + static_cast<std::size_t>(picture.stride) * crop.y +
                             static_cast<std::size_t>(crop.x) * 4,
                         picture.stride, picture.format == pipewire::PixelFormat::bgrx ? 0xFF000000u : 0u};
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(pictureLock_);
    changed = takeIntoKept(kept_, havePicture_, pending_, rows, crop.width, crop.height, parts);
  }
  // One wake on the queue at most; it takes every picture that came meanwhile.
  if (changed && !wakePending_.exchange(true)) post(Cause::events);
}

// On PipeWire's thread.
void PipeWireCaptureStream::failed(const std::string& message) {
  {
    std::lock_guard<std::mutex> guard(pictureLock_);
    failure_ = message;
  }
  auto queue = outputQueue();
  if (!queue) return;
  queue->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> guard(self->runLock_);
      if (!self->stopped_) self->end(unavailableMessage());
    }
  });
}

void PipeWireCaptureStream::post(Cause cause) {
  // Before start() the picture waits for it.
  auto queue = outputQueue();
  if (!queue) {
    if (cause == Cause::events) wakePending_ = false;
    return;
  }
  queue->async([weak = weak_from_this(), cause] {
    if (auto self = weak.lock()) self->wake(cause);
  });
}

std::shared_ptr<Queue> PipeWireCaptureStream::outputQueue() const {
  std::lock_guard<std::mutex> guard(queueLock_);
  return queue_.lock();
}

void PipeWireCaptureStream::stop() {
  // PipeWire first: once its lock is held no picture is being taken.
  pipewire_->stop();
  auto queue = outputQueue();
  auto halt = [this] {
    stopped_ = true;
    schedule_.cancel();
  };
  if (queue && queue->isCurrent()) {
    // Inside a callback: the run in progress holds the lock.
    halt();
  } else {
    std::lock_guard<std::mutex> guard(runLock_);
    halt();
  }
}

void PipeWireCaptureStream::updateConfiguration(const StreamConfiguration& configuration) {
  schedule_.setConfiguration(configuration);
  post(Cause::posted);
}

StreamConfiguration PipeWireCaptureStream::configuration() const { return schedule_.configuration(); }

PipeWireCaptureStream::Wakes PipeWireCaptureStream::wakes() const { return schedule_.wakes(); }

std::pair<int, int> PipeWireCaptureStream::pictureSize() const {
  std::lock_guard<std::mutex> guard(pictureLock_);
  return {kept_.picture().width(), kept_.picture().height()};
}

void PipeWireCaptureStream::end(const std::string& message) {
  stopped_ = true;
  schedule_.cancel();
  if (onStop) onStop(message);
}

void PipeWireCaptureStream::wake(Cause cause) {
  std::lock_guard<std::mutex> guard(runLock_);
  if (cause == Cause::events) wakePending_ = false;
  schedule_.woke(cause);
  if (stopped_) return;
  serve();
}

void PipeWireCaptureStream::serve() {
  bool changedConfiguration = false;
  const StreamConfiguration config = schedule_.take(changedConfiguration);
  if (changedConfiguration) dirty_ = true;
  std::unique_lock<std::mutex> pictureGuard(pictureLock_);
  if (failure_) {
    pictureGuard.unlock();
    return end(unavailableMessage());
  }
  handOutKept(schedule_, config, KeptSource{kept_, havePicture_, pending_}, dirty_, pictureGuard, onFrame,
              [this] { return screenRect(); });
}

ScreenRect PipeWireCaptureStream::screenRect() const { return screenRect_ ? screenRect_() : ScreenRect{}; }

}  // namespace mirava
