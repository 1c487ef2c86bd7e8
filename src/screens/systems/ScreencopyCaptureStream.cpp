/*
 * Turns copies of one compositor output into frames on the caller's queue. start() builds the
 * client, whose thread runs take(): it merges a copy into kept_ under pictureLock_ and posts a
 * wake when something changed. That wake, like the schedule's timer and a new configuration, leads
 * to serve(), which hands the kept picture out with runLock_ held. A failure is stored in failure_
 * and ends the stream on the queue through end(). Where both locks are needed, runLock_ is taken
 * before pictureLock_.
 */
#include "screens/systems/ScreencopyCaptureStream.h"

#include <cstring>
#include <vector>

#include "model/AppLanguage.h"

#include "platform/Trace.h"
#include "platform/wlroots/ScreencopyClient.h"
#include "screens/systems/KeptHandOut.h"
#include "platform/PictureRows.h"

namespace mirava {

namespace {

std::string unavailableMessage() {
  return L("The selected display is unavailable. Try again in a moment.", "所选屏幕暂不可用，请稍后重试。");
}

}  // namespace

ScreencopyCaptureStream::ScreencopyCaptureStream(std::uint32_t displayID, StreamConfiguration configuration,
                                                 std::string output, std::function<ScreenRect()> screenRect)
    : displayID_(displayID), output_(std::move(output)), screenRect_(std::move(screenRect)), schedule_(configuration) {}

ScreencopyCaptureStream::~ScreencopyCaptureStream() {
  // The client's callbacks hold a plain this, so its thread has to be done before the members go;
  // client_ is null when start() never succeeded.
  if (client_) client_->stop();
  schedule_.cancel();
}

std::optional<std::string> ScreencopyCaptureStream::start(std::shared_ptr<Queue> queue) {
  {
    std::lock_guard<std::mutex> guard(runLock_);
    // A stream runs once: a second start(), a start() after stop() and a null queue are all
    // refused.
    if (started_ || stopped_ || !queue) return unavailableMessage();
    started_ = true;
    queue_ = queue;
    // schedule_ is a member, so a strong reference in its callback could keep the stream alive
    // through itself.
    schedule_.attach(queue, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->wake(Cause::timer);
    });
    const StreamConfiguration config = schedule_.configuration();
    client_ = std::make_unique<wlroots::ScreencopyClient>(output_, config.showsCursor);
    client_->setInterval(config.minimumFrameInterval);
    // The client's thread ends before the stream does (its destructor stops it).
    client_->onPicture = [this](const wlroots::ScreencopyPicture& picture) { return take(picture); };
    client_->onError = [this](const std::string& message) { failed(message); };
    client_->start();
  }
  post(Cause::posted);
  return std::nullopt;
}

// On the client's thread.
bool ScreencopyCaptureStream::take(const wlroots::ScreencopyPicture& picture) {
  ++copies_;
  // Rows bottom first are turned once into a buffer of our own (no renderer here does so).
  std::vector<std::uint8_t> turned;
  const std::uint8_t* data = picture.data;
  if (picture.yInverted) {
    turned.resize(static_cast<std::size_t>(picture.stride) * picture.height);
    // Row y comes from row height - 1 - y: of 3 rows, row 0 takes row 2, row 1 stays and row 2
    // takes row 0.
    for (int y = 0; y < picture.height; ++y)
      std::memcpy(turned.data() + static_cast<std::size_t>(picture.stride) * y,
                  picture.data + static_cast<std::size_t>(picture.stride) * (picture.height - 1 - y),
                  static_cast<std::size_t>(picture.stride));
    data = turned.data();
  }
  // The fill is ORed into each pixel: for an opaque picture 0x00123456 becomes 0xFF123456, while 0
  // leaves the alpha as it came.
  const PictureRows rows{data, picture.stride, picture.opaque ? 0xFF000000u : 0u};
  // A box of the whole frame (a fullscreen window scanned out) says nothing:
  // what differs is what changed.
  const PixelRect whole{0, 0, picture.width, picture.height};
  std::optional<std::vector<PixelRect>> damage;
  if (picture.damage && !(*picture.damage == whole)) damage = std::vector<PixelRect>{*picture.damage};
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(pictureLock_);
    changed = takeIntoKept(kept_, havePicture_, pending_, rows, picture.width, picture.height, damage);
  }
  // exchange gives the old flag, so of three changed copies that come before the queue runs, only
  // the first posts.
  if (changed && !wakePending_.exchange(true)) post(Cause::events);
  return changed;
}

// On the client's thread.
void ScreencopyCaptureStream::failed(const std::string& message) {
  trace("Mirava: the screen copy of " + output_ + " ended: " + message);
  {
    std::lock_guard<std::mutex> guard(pictureLock_);
    failure_ = message;
  }
  auto queue = queue_.lock();
  if (!queue) return;
  queue->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> guard(self->runLock_);
      // A wake already queued may have seen failure_ and ended the stream first; this check keeps
      // onStop from running twice.
      if (!self->stopped_) self->end(unavailableMessage());
    }
  });
}

void ScreencopyCaptureStream::post(Cause cause) {
  auto queue = queue_.lock();
  if (!queue) {
    // Nothing was queued, so the flag must drop again, or no later copy would post a wake.
    if (cause == Cause::events) wakePending_ = false;
    return;
  }
  queue->async([weak = weak_from_this(), cause] {
    if (auto self = weak.lock()) self->wake(cause);
  });
}

void ScreencopyCaptureStream::stop() {
  auto queue = queue_.lock();
  auto halt = [this] {
    stopped_ = true;
    schedule_.cancel();
  };
  // On the output queue the call may come from inside wake(), which already holds runLock_;
  // locking it again on the same thread would deadlock.
  if (queue && queue->isCurrent()) {
    halt();
  } else {
    std::lock_guard<std::mutex> guard(runLock_);
    halt();
  }
  // No picture is taken once the client's thread has ended.
  if (client_) client_->stop();
}

void ScreencopyCaptureStream::updateConfiguration(const StreamConfiguration& configuration) {
  schedule_.setConfiguration(configuration);
  if (client_) client_->setInterval(configuration.minimumFrameInterval);
  post(Cause::posted);
}

void ScreencopyCaptureStream::end(const std::string& message) {
  stopped_ = true;
  schedule_.cancel();
  if (onStop) onStop(message);
}

void ScreencopyCaptureStream::wake(Cause cause) {
  std::lock_guard<std::mutex> guard(runLock_);
  // Cleared before the picture is read, so that a copy arriving after serve() has looked posts a
  // wake of its own.
  if (cause == Cause::events) wakePending_ = false;
  schedule_.woke(cause);
  if (!stopped_) serve();
}

void ScreencopyCaptureStream::serve() {
  bool newConfiguration = false;
  const StreamConfiguration config = schedule_.take(newConfiguration);
  if (newConfiguration) dirty_ = true;
  std::unique_lock<std::mutex> pictureGuard(pictureLock_);
  if (failure_) {
    // end() runs the owner's onStop, which may call stop(); pictureLock_ is released first because
    // the client's thread may be waiting for it in take().
    pictureGuard.unlock();
    return end(unavailableMessage());
  }
  handOutKept(schedule_, config, KeptSource{kept_, havePicture_, pending_}, dirty_, pictureGuard, onFrame,
              [this] { return screenRect(); });
}

}  // namespace mirava
