#include "screens/DisplayChangeMonitor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Trace.h"
#include "platform/x11/MonitorLayout.h"
#include "screens/VirtualDisplay.h"

namespace mirava {

namespace {

// Milliseconds without an event after which the watcher looks all the same.
constexpr int kLookInterval = 1000;
// Seconds stop() waits for the watcher to end.
constexpr double kStopWait = 1.0;

// What counts as the arrangement: the monitors, the framebuffer under them
// and where the CRTCs show their pictures (a desktop tool may move the CRTC of
// a virtual display's output, which its monitor does not show yet).
struct Layout {
  std::vector<x11::Monitor> monitors;
  std::optional<x11::Size> framebuffer;
  std::vector<x11::Rect> crtcs;
  bool operator==(const Layout&) const = default;

  static Layout read(x11::Connection& c) {
    std::lock_guard<std::recursive_mutex> guard(c.lock());
    return Layout{x11::MonitorLayout::monitors(c), x11::MonitorLayout::framebuffer(c),
                  x11::MonitorLayout::crtcAreas(c)};
  }
};

// Our displays' monitors go where a desktop tool (xrandr, the desktop's
// display settings) put their outputs, at once: a monitor left where it was
// may lie off the shrunken framebuffer, and its stream would end. Where a
// desktop gave an output a mode of its own (mutter does, to a new output,
// at its own pace and again as other outputs come), the display's own mode
// is shown again: the iPad's picture is of the display's size.
void followOutputs(x11::Connection& c) {
  std::lock_guard<std::recursive_mutex> guard(c.lock());
  for (std::uint32_t id : x11::MonitorLayout::withPrefix(c, kVirtualDisplayNamePrefix)) {
    x11::MonitorLayout::followOutput(c, id);
    if (x11::MonitorLayout::showsOwnMode(c, id, kVirtualModeNamePrefix)) continue;
    const x11::LayoutResult result = x11::MonitorLayout::reapplyOwnMode(c, id, kVirtualModeNamePrefix);
    trace("Mirava display: the desktop set a mode of its own on display " + std::to_string(id) + "; " +
          (result == x11::LayoutResult::done ? "its own mode is shown again" : "its own mode could not be shown again"));
  }
}

}  // namespace

struct DisplayChangeMonitor::Impl {
  Queue* queue = nullptr;
  std::function<void()> onChange;
  std::shared_ptr<x11::Connection> events;  // the watcher thread's own
  std::thread thread;
  int wake = -1;

  // Guards seen. Held across a reading, which waits for the server: stop()
  // and the posted notices do not take it.
  std::mutex lock;
  bool haveSeen = false;
  Layout seen;
  std::atomic<bool> stopped{false};

  std::mutex endLock;
  std::condition_variable ended;
  bool finished = false;  // run() has returned

  ~Impl() {
    if (wake >= 0) close(wake);
  }

  // Reads the layout and compares it with the last one seen. The reading is
  // made under the lock, so that an older reading never replaces a newer one.
  bool compare(x11::Connection& connection, const std::shared_ptr<Impl>& self) {
    std::lock_guard<std::mutex> guard(lock);
    if (stopped.load()) return false;
    Layout now = Layout::read(connection);
    bool differs = haveSeen && now != seen;
    seen = std::move(now);
    haveSeen = true;
    if (differs && onChange) {
      std::weak_ptr<Impl> weak = self;
      queue->async([weak] {
        auto impl = weak.lock();
        if (!impl || impl->stopped.load()) return;
        impl->onChange();
      });
    }
    return differs;
  }

  void run(const std::shared_ptr<Impl>& self) {
    watch(self);
    std::lock_guard<std::mutex> guard(endLock);
    finished = true;
    ended.notify_all();
  }

  void watch(const std::shared_ptr<Impl>& self) {
    Display* d = events->display();
    int fd = events->fd();
    while (true) {
      // Everything already read by Xlib is handled before waiting again.
      bool relevant = false;
      while (events->alive() && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        XRRUpdateConfiguration(&event);
        if (event.type == ConfigureNotify || event.type == events->randrEventBase() + RRScreenChangeNotify)
          relevant = true;
      }
      if (!events->alive()) return;
      if (relevant) {
        {
          // Never between the steps of a layout change this program makes
          // (a display placed left of the others moves every output). Those
          // steps take the lock before they hold the server, so the reading
          // under it is always answered. Given up, the change that held it
          // so long sends events of its own, and those are followed.
          const x11::ChangeHold whole = x11::MonitorLayout::holdChanges("following moved outputs");
          if (whole) followOutputs(*events);
        }
        compare(*events, self);
        // Reading the layout may have queued new events inside Xlib, where
        // the socket no longer shows them: look again before waiting.
        continue;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      const int ready = ::poll(fds, 2, kLookInterval);
      if (ready < 0) continue;
      if (ready == 0) {
        // No event for a while: a look all the same, in case one was missed.
        compare(*events, self);
        continue;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        events->markDead();
        return;
      }
    }
  }
};

DisplayChangeMonitor::DisplayChangeMonitor(Queue& queue) : impl_(std::make_shared<Impl>()), queue_(queue) {
  impl_->queue = &queue_;
}

DisplayChangeMonitor::~DisplayChangeMonitor() { stop(); }

bool DisplayChangeMonitor::start() {
  if (impl_->thread.joinable() || impl_->stopped) return impl_->thread.joinable();
  impl_->events = x11::Connection::open();
  if (!impl_->events || !impl_->events->hasRandr15()) return false;
  impl_->wake = eventfd(0, EFD_CLOEXEC);
  if (impl_->wake < 0) return false;
  impl_->onChange = onChange;
  Display* d = impl_->events->display();
  XRRSelectInput(d, impl_->events->root(), RRScreenChangeNotifyMask);
  XSelectInput(d, impl_->events->root(), StructureNotifyMask);
  XSync(d, False);
  impl_->compare(*impl_->events, impl_);
  impl_->thread = std::thread([impl = impl_] { impl->run(impl); });
  return true;
}

void DisplayChangeMonitor::stop() {
  impl_->stopped.store(true);
  if (!impl_->thread.joinable()) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(impl_->wake, &one, sizeof one);
  bool finished = false;
  {
    std::unique_lock<std::mutex> guard(impl_->endLock);
    finished = impl_->ended.wait_for(guard, std::chrono::duration<double>(kStopWait), [&] { return impl_->finished; });
  }
  // A watcher still waiting for a stalled server ends by itself once the
  // server answers; it holds what it uses.
  if (finished) {
    impl_->thread.join();
  } else {
    impl_->thread.detach();
  }
}

bool DisplayChangeMonitor::poll() {
  auto connection = x11::Connection::shared();
  if (!connection) return false;
  return impl_->compare(*connection, impl_);
}

}  // namespace mirava
