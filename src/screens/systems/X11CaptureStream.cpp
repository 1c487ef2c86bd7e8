#include "screens/systems/X11CaptureStream.h"

#include <asio.hpp>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "model/AppLanguage.h"
#include "platform/PictureStages.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/x11/ScreenGrabber.h"

namespace mirava {

namespace {

std::string unavailableMessage() {
  return L("The selected display is unavailable. Try again in a moment.", "所选屏幕暂不可用，请稍后重试。");
}

double now() { return CaptureSchedule::now(); }

constexpr double kSlack = CaptureSchedule::kSlack;

}  // namespace

// The X connection's socket on the queue's context. Its descriptor is a
// duplicate of the connection's, so that closing it never closes the
// connection's, and a reused number is never waited on.
struct X11CaptureStream::SocketWatch {
  asio::posix::stream_descriptor descriptor;
  SocketWatch(asio::io_context& context, int fd) : descriptor(context, fd) {}
};

X11CaptureStream::X11CaptureStream(std::uint32_t displayID, StreamConfiguration configuration)
    : displayID_(displayID), schedule_(configuration) {}

X11CaptureStream::~X11CaptureStream() {
  schedule_.cancel();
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
  schedule_.attach(queue, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake(Cause::timer);
  });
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
    schedule_.cancel();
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
  schedule_.setConfiguration(configuration);
  post();
}

StreamConfiguration X11CaptureStream::configuration() const { return schedule_.configuration(); }

X11CaptureStream::Wakes X11CaptureStream::wakes() const { return schedule_.wakes(); }

void X11CaptureStream::end(const std::string& message) {
  stopped_ = true;
  schedule_.cancel();
  closeWatch();
  if (onStop) onStop(message);
}

void X11CaptureStream::wake(Cause cause) {
  std::lock_guard<std::mutex> guard(runLock_);
  switch (cause) {
    case Cause::socket:
      watching_ = false;
      // The X server's events are here (for whoever watches the pictures' way).
      markPictureStage(PictureStage::arrived);
      schedule_.woke(CaptureSchedule::Cause::events);
      break;
    case Cause::queued:
      schedule_.woke(CaptureSchedule::Cause::events);
      break;
    case Cause::timer:
      schedule_.woke(CaptureSchedule::Cause::timer);
      break;
    case Cause::posted:
      schedule_.woke(CaptureSchedule::Cause::posted);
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
  bool changedConfiguration = false;
  const StreamConfiguration config = schedule_.take(changedConfiguration);
  if (changedConfiguration) dirty_ = true;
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
    const double lostAfter = monitor ? kUnsettledFor : kLostAfter;
    if (time - *missingSince_ + kSlack >= lostAfter) return end(unavailableMessage());
    // The display may be back in a moment (a monitor is moved by deleting
    // and setting it): look again then, and no later than when it is lost.
    layoutStale_ = true;
    schedule_.armTimer(std::min(time + std::max(interval, 0.001), *missingSince_ + lostAfter));
    return;
  }
  missingSince_.reset();
  x11::Rect area = captureArea(monitor->rect, config.sourceRect);
  if (area.width < 1 || area.height < 1) return;

  // At most one picture per interval: anything sooner waits for the deadline,
  // and the server is asked nothing before it.
  if (!schedule_.isDue(time)) {
    if (events.activity || dirty_ || schedule_.owesIdle()) schedule_.armTimer(schedule_.due(time));
    return;
  }
  if (grabber_->changed(area, config.showsCursor)) dirty_ = true;
  ScreenRect where = space_.toGlobal(monitor->rect);
  if (!dirty_) {
    if (schedule_.takeIdle() && onFrame) onFrame(CapturedFrame{FrameStatus::idle, PixelFrame(), where});
    return;
  }
  int width = config.width > 0 ? config.width : area.width;
  int height = config.height > 0 ? config.height : area.height;
  const double retry = time + std::max(interval, 0.001);
  auto frame = schedule_.frame(time, width, height);
  if (!frame) return;
  ChangedRegion changed;
  if (!grabber_->grab(area, config.showsCursor, *frame, changed)) {
    // The layout may have changed under the read (the framebuffer shrank in
    // a move): read it again, and give up only after failing for a while.
    if (!failingSince_) failingSince_ = time;
    if (time - *failingSince_ + kSlack >= kLostAfter) return end(unavailableMessage());
    layoutStale_ = true;
    return schedule_.armTimer(std::min(retry, *failingSince_ + kLostAfter));
  }
  failingSince_.reset();
  // Read straight into the output frame: kept and handed out at once.
  markPictureStage(PictureStage::kept);
  markPictureStage(PictureStage::handedOut);
  dirty_ = false;
  schedule_.pictured(time);
  if (onFrame) onFrame(CapturedFrame{FrameStatus::complete, std::move(*frame), where, std::move(changed)});
}

}  // namespace mirava
