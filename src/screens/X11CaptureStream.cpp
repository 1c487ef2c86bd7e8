#include "screens/X11CaptureStream.h"

#include <asio.hpp>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "model/AppLanguage.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/x11/ScreenGrabber.h"

namespace mirava {

namespace {

std::string unavailableMessage() {
  return L("The selected display is unavailable. Try again in a moment.", "所选屏幕暂不可用，请稍后重试。");
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A deadline counts as reached this close to it, so that a timer that fires on
// time never waits again for a sliver.
constexpr double kSlack = 1e-4;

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

// The X connection's socket on the queue's context. Its descriptor is a
// duplicate of the connection's, so that closing it never closes the
// connection's, and a reused number is never waited on.
struct X11CaptureStream::SocketWatch {
  asio::posix::stream_descriptor descriptor;
  SocketWatch(asio::io_context& context, int fd) : descriptor(context, fd) {}
};

X11CaptureStream::X11CaptureStream(std::uint32_t displayID, StreamConfiguration configuration)
    : displayID_(displayID), configuration_(configuration) {}

X11CaptureStream::~X11CaptureStream() {
  if (timer_) timer_->cancel();
  closeWatch();
}

std::optional<std::string> X11CaptureStream::start(std::shared_ptr<Queue> queue) {
  std::lock_guard<std::mutex> guard(runLock_);
  // The stream waits on its X connection, so it needs a queue with a context to wait in.
  auto serial = std::dynamic_pointer_cast<SerialQueue>(queue);
  if (started_ || stopped_ || !serial) return unavailableMessage();
  grabber_ = x11::ScreenGrabber::open();
  if (!grabber_) return unavailableMessage();
  started_ = true;
  queue_ = queue;
  // Not inherited by children, which would keep the connection open.
  int fd = fcntl(grabber_->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return unavailableMessage();
  auto socket = std::make_shared<SocketWatch>(serial->context(), fd);
  watch_ = socket;
  // From here the pending wait holds the watch.
  watch();
  // The first picture goes out at once.
  post();
  return std::nullopt;
}

void X11CaptureStream::post() {
  auto queue = queue_.lock();
  if (!queue) return;
  queue->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake(Cause::posted);
  });
}

void X11CaptureStream::watch() {
  auto socket = watch_.lock();
  if (!socket || watching_) return;
  watching_ = true;
  socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                [socket, weak = weak_from_this()](const asio::error_code& error) {
                                  if (error) return;
                                  if (auto self = weak.lock()) self->wake(Cause::socket);
                                });
}

void X11CaptureStream::closeWatch() {
  auto queue = queue_.lock();
  if (!queue) return;
  // The descriptor belongs to the queue's thread; closing it ends the wait.
  queue->async([weak = watch_] {
    if (auto socket = weak.lock()) {
      asio::error_code ignored;
      socket->descriptor.close(ignored);
    }
  });
}

void X11CaptureStream::stop() {
  auto queue = queue_.lock();
  auto halt = [this] {
    bool wasRunning = !stopped_;
    stopped_ = true;
    if (timer_) timer_->cancel();
    if (wasRunning) closeWatch();
  };
  if (queue && queue->isCurrent()) {
    // Inside a callback: the run in progress holds the lock.
    halt();
  } else {
    std::lock_guard<std::mutex> guard(runLock_);
    halt();
  }
}

void X11CaptureStream::updateConfiguration(const StreamConfiguration& configuration) {
  {
    std::lock_guard<std::mutex> guard(configLock_);
    configuration_ = configuration;
    configurationChanged_ = true;
  }
  post();
}

StreamConfiguration X11CaptureStream::configuration() const {
  std::lock_guard<std::mutex> guard(configLock_);
  return configuration_;
}

X11CaptureStream::Wakes X11CaptureStream::wakes() const {
  return Wakes{eventWakes_.load(), timerWakes_.load(), postedWakes_.load()};
}

void X11CaptureStream::end(const std::string& message) {
  stopped_ = true;
  if (timer_) timer_->cancel();
  closeWatch();
  if (onStop) onStop(message);
}

void X11CaptureStream::armTimer(double at) {
  if (timer_ && !timer_->isCancelled() && timerAt_ <= at + kSlack) return;
  if (timer_) timer_->cancel();
  auto queue = queue_.lock();
  if (!queue) return;
  timerAt_ = at;
  timer_ = queue->after(std::max(at - now(), 0.0), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake(Cause::timer);
  });
}

void X11CaptureStream::wake(Cause cause) {
  std::lock_guard<std::mutex> guard(runLock_);
  switch (cause) {
    case Cause::socket:
      watching_ = false;
      eventWakes_.fetch_add(1);
      break;
    case Cause::queued:
      eventWakes_.fetch_add(1);
      break;
    case Cause::timer:
      timer_.reset();
      timerWakes_.fetch_add(1);
      break;
    case Cause::posted:
      postedWakes_.fetch_add(1);
      break;
  }
  if (stopped_ || !grabber_) return;
  serve();
  if (stopped_) return;
  watch();
  // Replies read while serving may have brought events along into Xlib's
  // queue, where the socket no longer shows them.
  if (grabber_->eventsWaiting()) {
    auto queue = queue_.lock();
    if (queue) {
      queue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->wake(Cause::queued);
      });
    }
  }
}

void X11CaptureStream::serve() {
  StreamConfiguration config;
  {
    std::lock_guard<std::mutex> configGuard(configLock_);
    config = configuration_;
    if (configurationChanged_) dirty_ = true;
    configurationChanged_ = false;
  }
  const x11::GrabberEvents events = grabber_->takeEvents();
  if (!grabber_->alive()) return end(unavailableMessage());
  const double interval = std::max(config.minimumFrameInterval, 0.0);
  const double time = now();
  if (events.layout) layoutStale_ = true;
  if (layoutStale_) {
    space_ = DisplaySpace::from(grabber_->monitors());
    framebuffer_ = grabber_->framebuffer();
    layoutStale_ = false;
  }
  const x11::Monitor* monitor = space_.find(displayID_);
  // A monitor that does not lie wholly on the framebuffer cannot be read.
  bool readable = monitor && framebuffer_ && monitor->rect.x >= 0 && monitor->rect.y >= 0 &&
                  monitor->rect.maxX() <= framebuffer_->width && monitor->rect.maxY() <= framebuffer_->height;
  if (!readable) {
    if (!missingSince_) missingSince_ = time;
    if (time - *missingSince_ + kSlack >= kLostAfter) return end(unavailableMessage());
    // The display may be back in a moment (a monitor is moved by deleting
    // and setting it): look again then, and no later than when it is lost.
    layoutStale_ = true;
    armTimer(std::min(time + std::max(interval, 0.001), *missingSince_ + kLostAfter));
    return;
  }
  missingSince_.reset();
  x11::Rect area = sourceArea(monitor->rect, config.sourceRect);
  if (area.width < 1 || area.height < 1) return;

  // At most one picture per interval: anything sooner waits for the deadline,
  // and the server is asked nothing before it.
  const double due = lastPicture_ ? *lastPicture_ + interval : time;
  if (time + kSlack < due) {
    if (events.activity || dirty_ || !sentIdle_) armTimer(due);
    return;
  }
  if (grabber_->changed(area, config.showsCursor)) dirty_ = true;
  ScreenRect where = space_.toGlobal(monitor->rect);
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
  const double retry = time + std::max(interval, 0.001);
  auto frame = pool_->take();
  if (!frame) return armTimer(retry);  // every picture is still held: try again then
  ChangedRegion changed;
  if (!grabber_->grab(area, config.showsCursor, *frame, changed)) {
    // The layout may have changed under the read (the framebuffer shrank in
    // a move): read it again, and give up only after failing for a while.
    if (!failingSince_) failingSince_ = time;
    if (time - *failingSince_ + kSlack >= kLostAfter) return end(unavailableMessage());
    layoutStale_ = true;
    return armTimer(std::min(retry, *failingSince_ + kLostAfter));
  }
  failingSince_.reset();
  dirty_ = false;
  sentIdle_ = false;
  lastPicture_ = time;
  // One interval on: the next picture if the screen changed meanwhile, else
  // the idle frame.
  armTimer(time + interval);
  if (onFrame) onFrame(CapturedFrame{FrameStatus::complete, std::move(*frame), where, std::move(changed)});
}

}  // namespace mirava
