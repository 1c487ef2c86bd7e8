#include "screens/X11CaptureStream.h"

#include <algorithm>
#include <cmath>

#include "model/AppLanguage.h"
#include "platform/x11/ScreenGrabber.h"
#include "screens/DisplaySpace.h"

namespace mirava {

namespace {

std::string unavailableMessage() {
  return L("The selected display is unavailable. Try again in a moment.", "所选屏幕暂不可用，请稍后重试。");
}

// The part of the monitor to read, in X coordinates, kept inside the monitor.
x11::Rect sourceArea(const x11::Rect& monitor, const FloatRect& source) {
  if (source.isEmpty()) return monitor;
  int left = std::clamp(static_cast<int>(std::floor(source.x)), 0, monitor.width);
  int top = std::clamp(static_cast<int>(std::floor(source.y)), 0, monitor.height);
  int right = std::clamp(static_cast<int>(std::ceil(source.x + source.width)), left, monitor.width);
  int bottom = std::clamp(static_cast<int>(std::ceil(source.y + source.height)), top, monitor.height);
  return x11::Rect{monitor.x + left, monitor.y + top, right - left, bottom - top};
}

}  // namespace

X11CaptureStream::X11CaptureStream(std::uint32_t displayID, StreamConfiguration configuration)
    : displayID_(displayID), configuration_(configuration) {}

X11CaptureStream::~X11CaptureStream() {
  if (timer_) timer_->cancel();
}

std::optional<std::string> X11CaptureStream::start(std::shared_ptr<Queue> queue) {
  std::lock_guard<std::mutex> guard(tickLock_);
  if (started_ || stopped_ || !queue) return unavailableMessage();
  grabber_ = x11::ScreenGrabber::open();
  if (!grabber_) return unavailableMessage();
  started_ = true;
  queue_ = queue;
  schedule(configuration().minimumFrameInterval);
  return std::nullopt;
}

void X11CaptureStream::schedule(double interval) {
  if (timer_) timer_->cancel();
  auto queue = queue_.lock();
  if (!queue) return;
  interval_ = std::max(interval, 0.001);
  std::weak_ptr<X11CaptureStream> weak = weak_from_this();
  auto work = [weak] {
    if (auto self = weak.lock()) self->tick();
  };
  // The first picture goes out at once, without waiting one interval.
  queue->after(0, work);
  timer_ = queue->every(interval_, work);
}

void X11CaptureStream::stop() {
  auto queue = queue_.lock();
  if (queue && queue->isCurrent()) {
    // Inside a callback: the tick in progress holds the lock.
    stopped_ = true;
    if (timer_) timer_->cancel();
  } else {
    std::lock_guard<std::mutex> guard(tickLock_);
    stopped_ = true;
    if (timer_) timer_->cancel();
  }
}

void X11CaptureStream::updateConfiguration(const StreamConfiguration& configuration) {
  std::lock_guard<std::mutex> guard(configLock_);
  configuration_ = configuration;
  configurationChanged_ = true;
}

StreamConfiguration X11CaptureStream::configuration() const {
  std::lock_guard<std::mutex> guard(configLock_);
  return configuration_;
}

void X11CaptureStream::end(const std::string& message) {
  stopped_ = true;
  if (timer_) timer_->cancel();
  if (onStop) onStop(message);
}

void X11CaptureStream::tick() {
  std::lock_guard<std::mutex> guard(tickLock_);
  if (stopped_ || !grabber_) return;
  StreamConfiguration config;
  bool reconfigured = false;
  {
    std::lock_guard<std::mutex> configGuard(configLock_);
    config = configuration_;
    reconfigured = configurationChanged_;
    configurationChanged_ = false;
  }
  if (reconfigured) {
    dirty_ = true;
    if (std::abs(config.minimumFrameInterval - interval_) > 1e-9) {
      schedule(config.minimumFrameInterval);
      return;
    }
  }
  if (!grabber_->alive()) return end(unavailableMessage());

  DisplaySpace space = DisplaySpace::from(grabber_->monitors());
  const x11::Monitor* monitor = space.find(displayID_);
  auto framebuffer = grabber_->framebuffer();
  // A monitor that does not lie wholly on the framebuffer cannot be read.
  bool readable = monitor && framebuffer && monitor->rect.x >= 0 && monitor->rect.y >= 0 &&
                  monitor->rect.maxX() <= framebuffer->width && monitor->rect.maxY() <= framebuffer->height;
  if (!readable) {
    if (++misses_ >= kMissesToStop) end(unavailableMessage());
    return;
  }
  misses_ = 0;
  x11::Rect area = sourceArea(monitor->rect, config.sourceRect);
  if (area.width < 1 || area.height < 1) return;
  if (grabber_->changed(area, config.showsCursor)) dirty_ = true;
  ScreenRect where = space.toGlobal(monitor->rect);
  if (!dirty_) {
    if (!sentIdle_) {
      sentIdle_ = true;
      if (onFrame) onFrame(CapturedFrame{FrameStatus::idle, PixelFrame(), where});
    }
    return;
  }
  int width = config.width > 0 ? config.width : area.width;
  int height = config.height > 0 ? config.height : area.height;
  std::size_t depth = static_cast<std::size_t>(std::max(config.queueDepth, 1));
  if (!pool_ || pool_->width() != width || pool_->height() != height || pool_->capacity() != depth)
    pool_ = std::make_unique<PixelFramePool>(width, height, depth);
  auto frame = pool_->take();
  if (!frame) return;  // every picture is still held: try again next time
  if (!grabber_->grab(area, config.showsCursor, *frame)) {
    if (++failures_ >= kMissesToStop) end(unavailableMessage());
    return;
  }
  failures_ = 0;
  dirty_ = false;
  sentIdle_ = false;
  if (onFrame) onFrame(CapturedFrame{FrameStatus::complete, std::move(*frame), where});
}

}  // namespace mirava
