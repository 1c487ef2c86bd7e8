/*
 * Paces a capture stream: take() fixes the interval and queue depth for a run, due() derives the
 * next allowed time from the last picture, and frame() supplies an output frame or arms a retry.
 * pictured() records the delivery, makes an idle frame owed and arms the timer one interval on.
 * The configuration crosses threads under configLock_ and the wake counts are atomics; the rest
 * has no lock here.
 */
#include "screens/CaptureSchedule.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace mirava {

PixelRect captureArea(const PixelRect& monitor, const FloatRect& source) {
  if (source.isEmpty()) return monitor;
  int left = std::clamp(static_cast<int>(std::floor(source.x)), 0, monitor.width);
  int top = std::clamp(static_cast<int>(std::floor(source.y)), 0, monitor.height);
  // Edges round outwards so that partly covered pixels count: x 10.4 with width 20.2 reads from 10
  // up to 31, 21 pixels. The lower bound of left keeps the width at 0 for a source right of the
  // monitor.
  int right = std::clamp(static_cast<int>(std::ceil(source.x + source.width)), left, monitor.width);
  int bottom = std::clamp(static_cast<int>(std::ceil(source.y + source.height)), top, monitor.height);
  return PixelRect{monitor.x + left, monitor.y + top, right - left, bottom - top};
}

double CaptureSchedule::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void CaptureSchedule::setConfiguration(const StreamConfiguration& configuration) {
  std::lock_guard<std::mutex> guard(configLock_);
  configuration_ = configuration;
  configurationChanged_ = true;
}

StreamConfiguration CaptureSchedule::configuration() const {
  std::lock_guard<std::mutex> guard(configLock_);
  return configuration_;
}

CaptureWakes CaptureSchedule::wakes() const {
  return CaptureWakes{eventWakes_.load(), timerWakes_.load(), postedWakes_.load()};
}

void CaptureSchedule::attach(std::weak_ptr<Queue> queue, std::function<void()> wake) {
  queue_ = std::move(queue);
  wake_ = std::move(wake);
}

void CaptureSchedule::woke(Cause cause) {
  switch (cause) {
    case Cause::events:
      eventWakes_.fetch_add(1);
      break;
    case Cause::timer:
      // Left in place, the fired timer would look like an earlier wake to armTimer(), which would
      // then arm nothing.
      timer_.reset();
      timerWakes_.fetch_add(1);
      break;
    case Cause::posted:
      postedWakes_.fetch_add(1);
      break;
  }
}

StreamConfiguration CaptureSchedule::take(bool& changed) {
  std::lock_guard<std::mutex> guard(configLock_);
  changed = configurationChanged_;
  // Cleared under the lock that guards the copy, so a configuration set just after is reported by
  // the next run.
  configurationChanged_ = false;
  interval_ = std::max(configuration_.minimumFrameInterval, 0.0);
  queueDepth_ = std::max(configuration_.queueDepth, 1);
  return configuration_;
}

double CaptureSchedule::due(double time) const { return lastPicture_ ? *lastPicture_ + interval_ : time; }

void CaptureSchedule::armTimer(double at) {
  // With a wake at 2.00, a request for 2.03 returns here and one for 1.97 replaces it.
  if (timer_ && !timer_->isCancelled() && timerAt_ <= at + kSlack) return;
  if (timer_) timer_->cancel();
  auto queue = queue_.lock();
  if (!queue || !wake_) return;
  timerAt_ = at;
  timer_ = queue->after(std::max(at - now(), 0.0), wake_);
}

void CaptureSchedule::cancel() {
  if (timer_) timer_->cancel();
}

bool CaptureSchedule::takeIdle() {
  if (sentIdle_) return false;
  sentIdle_ = true;
  return true;
}

std::optional<PixelFrame> CaptureSchedule::frame(double time, int width, int height) {
  const auto depth = static_cast<std::size_t>(queueDepth_);
  if (!pool_ || pool_->width() != width || pool_->height() != height || pool_->capacity() != depth)
    pool_ = std::make_unique<PixelFramePool>(width, height, depth);
  auto frame = pool_->take();
  if (!frame) retry(time);  // every picture is still held: try again then
  return frame;
}

void CaptureSchedule::pictured(double time) {
  sentIdle_ = false;
  lastPicture_ = time;
  // One interval on: the next picture if the screen changed meanwhile, else
  // the idle frame.
  armTimer(time + interval_);
}

}  // namespace mirava
