/*
 * Lists the monitors that mutter reports, makes and places virtual ones through screen casts, and
 * hands out capture streams for both. State flows one way: a change notice leads to refresh(), and
 * read() stores the answer under lock_, tells the watches and checks the waiters. Any step that
 * must see its effect waits there through await(). A creation passes through createNext(),
 * castReady(), claimNewMonitor(), sized() and place() and ends in finishCreation(), which starts
 * the next one. Display queries read the stored state under lock_, while the creation chain, the
 * waiters and the virtual displays belong to the main thread.
 */
#include "screens/MutterDisplaySystem.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/Trace.h"
#include "platform/mutter/MutterClient.h"
#include "screens/PipeWireCaptureStream.h"

namespace mirava {

namespace {

using mutter::DisplayConfigState;
using mutter::LogicalMonitor;
using ExtendedDesktop::arrangementFailure;
using ExtendedDesktop::creationFailure;
using ExtendedDesktop::displayUnavailable;
using ExtendedDesktop::modeUnavailable;

// Seconds a new monitor may take to appear, and a move to show, before the
// step counts as failed.
constexpr double kSettleLimit = 5.0;
// Pause between two lookups in screen(), which gives up when the count of failed lookups passes
// kLookupAttempts, so on the thirteenth.
constexpr double kLookupPause = 0.2;
// Seconds a cast of a monitor may take to give its first picture: a stream
// that the session manager never links gives none, and no error either.
constexpr double kFirstPictureLimit = 5.0;
constexpr int kLookupAttempts = 12;

// Mutter numbers its transforms so that the odd ones, flipped or not, are the quarter turns, where
// width and height change places.
bool turned(std::uint32_t transform) { return transform % 2 == 1; }

// The logical monitor's rectangle in mutter's coordinates.
std::optional<ScreenRect> areaOf(const DisplayConfigState& state, const LogicalMonitor& logical) {
  // Empty when the logical monitor has no connector, or when its first monitor is unknown or has
  // no current mode. Mirrored monitors share one logical monitor, so the first connector stands
  // for the whole group.
  if (logical.connectors.empty()) return std::nullopt;
  const mutter::Monitor* monitor = state.monitor(logical.connectors.front());
  const mutter::MonitorMode* mode = monitor ? monitor->currentMode() : nullptr;
  if (!mode) return std::nullopt;
  double width = mode->width, height = mode->height;
  // The swap comes before the scaling, though both sides get the same divisor: a 3840x2160 mode
  // with transform 1 and scale 2 becomes 2160x3840 and then 1080x1920.
  if (turned(logical.transform)) std::swap(width, height);
  // In the logical layout a monitor's size is its pixels over its scale.
  if (state.layoutMode == mutter::LayoutMode::Logical && logical.scale > 0) {
    width /= logical.scale;
    height /= logical.scale;
  }
  // Adding a half before the cast rounds to the nearest whole unit: a 2560x1440 mode at scale 1.5
  // gives 1706.67 by 960, stored as 1707x960.
  return ScreenRect{logical.x, logical.y, static_cast<std::int64_t>(width + 0.5),
                    static_cast<std::int64_t>(height + 0.5)};
}

class MutterDisplaySystem;

// A display watch fed by the system's change notices.
class MutterWatch final : public DisplayWatch {
 public:
  // Keeps a reference to the queue, so the queue must outlive the watch.
  explicit MutterWatch(Queue& queue) : queue_(queue) {}
  bool start() override {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = true;
    return true;
  }
  void stop() override {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
  }
  // Mutter tells of every change itself.
  bool poll() override { return false; }

  // Posts onChange to the watch's queue instead of calling it here. The caller passes the shared
  // pointer it holds, from which a weak one is made, so a posted notice does not keep a dropped
  // watch alive.
  void changed(const std::shared_ptr<MutterWatch>& self) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) return;
    std::weak_ptr<MutterWatch> weak = self;
    queue_.async([weak] {
      auto watch = weak.lock();
      if (!watch) return;
      {
        // Checked a second time because stop() may have run between the posting and this call. The
        // lock is let go before onChange runs, so the callback can call stop() without locking the
        // same mutex twice.
        std::lock_guard<std::mutex> guard(watch->lock_);
        if (!watch->running_) return;
      }
      if (watch->onChange) watch->onChange();
    });
  }

 private:
  Queue& queue_;
  std::mutex lock_;
  bool running_ = false;
};

// A capture of a monitor that is not ours: a RecordMonitor cast asked for at
// start(), its pictures read by a PipeWireCaptureStream.
class MonitorCastStream final : public CaptureStream, public std::enable_shared_from_this<MonitorCastStream> {
 public:
  using Caster = std::function<void(const std::string& connector,
                                    std::function<void(mutter::Result<std::unique_ptr<mutter::ScreenCast>>)>)>;

  // Nothing is asked of mutter yet; the cast is requested in start(). The screenRect function is
  // handed on to the inner stream in begin().
  MonitorCastStream(std::uint32_t displayID, std::string connector, StreamConfiguration configuration, Caster cast,
                    std::function<ScreenRect()> screenRect)
      : displayID_(displayID),
        connector_(std::move(connector)),
        configuration_(std::move(configuration)),
        cast_(std::move(cast)),
        screenRect_(std::move(screenRect)) {}

  ~MonitorCastStream() override { stop(); }

  // The cast is answered through a callback, so an empty return means only that the request was
  // made. A later failure reaches the owner through onStop. The queue is held weakly, and once it
  // is gone no start and no ending is reported.
  std::optional<std::string> start(std::shared_ptr<Queue> queue) override {
    queue_ = queue;
    std::weak_ptr<MonitorCastStream> weak = weak_from_this();
    cast_(connector_, [weak](mutter::Result<std::unique_ptr<mutter::ScreenCast>> result) {
      auto self = weak.lock();
      if (!self || self->stopped_) return;  // a cast that came too late goes with the result
      if (!result) return self->end(displayUnavailable());
      self->begin(result.take());
    });
    return std::nullopt;
  }

  void stop() override {
    // The exchange lets the first caller alone do the teardown, so an explicit stop() followed by
    // the destructor's does the work once. It also makes the weak callbacks below fall silent
    // before anything is taken apart.
    if (stopped_.exchange(true)) return;
    if (firstPicture_) firstPicture_->cancel();
    if (inner_) inner_->stop();
    // The consumer is stopped before the cast it reads from. Off the main thread the last
    // reference then travels to the main queue, so the cast is destroyed there; the shared_ptr
    // keeps the lambda copyable, which a captured unique_ptr would not.
    std::unique_ptr<mutter::ScreenCast> cast = std::move(castHeld_);
    if (cast) cast->stop();
    // The cast belongs to the main thread, where mutter's client answers.
    if (cast && !mainQueue().isCurrent()) mainQueue().async([held = std::shared_ptr<mutter::ScreenCast>(std::move(cast))] {});
  }

  void updateConfiguration(const StreamConfiguration& configuration) override {
    configuration_ = configuration;
    if (inner_) inner_->updateConfiguration(configuration);
  }
  StreamConfiguration configuration() const override { return configuration_; }
  std::uint32_t displayID() const override { return displayID_; }

 private:
  // Takes over a cast that mutter has granted and connects the inner stream to its PipeWire node.
  // The callbacks are set before start(), so an early picture or failure is not lost, and they
  // hold the stream weakly, since it owns the objects that hold them.
  void begin(std::unique_ptr<mutter::ScreenCast> cast) {
    castHeld_ = std::move(cast);
    std::weak_ptr<MonitorCastStream> weak = weak_from_this();
    castHeld_->onClosed = [weak] {
      if (auto self = weak.lock(); self && !self->stopped_) self->end(displayUnavailable());
    };
    inner_ = std::make_shared<PipeWireCaptureStream>(displayID_, configuration_,
                                                     PipeWireSource{castHeld_->nodeId(), 0, 0, -1}, screenRect_);
    inner_->onFrame = [weak](const CapturedFrame& frame) {
      auto self = weak.lock();
      if (!self) return;
      // Noted even when nobody listens for frames, as the first picture timer goes by this flag.
      self->pictured_ = true;
      if (self->onFrame) self->onFrame(frame);
    };
    inner_->onStop = [weak](const std::string& message) {
      if (auto self = weak.lock(); self && self->onStop && !self->stopped_) self->onStop(message);
    };
    auto queue = queue_.lock();
    if (!queue) return;
    if (auto error = inner_->start(queue)) return end(*error);
    // The timer is not cancelled by the first picture; it fires, finds pictured_ set and does
    // nothing. Without a picture it ends the stream as unavailable.
    firstPicture_ = queue->after(kFirstPictureLimit, [weak] {
      if (auto self = weak.lock(); self && !self->pictured_) self->end(displayUnavailable());
    });
  }

  // The stream ended by itself: told once, on the output queue.
  void end(const std::string& message) {
    auto queue = queue_.lock();
    // A cast can close and the picture timer can run out for the same cause, and the exchange lets
    // just the first of them through. stopped_ is looked at again on the queue, because the owner
    // may call stop() before the message gets its turn.
    if (!queue || ended_.exchange(true)) return;
    std::weak_ptr<MonitorCastStream> weak = weak_from_this();
    queue->async([weak, message] {
      auto self = weak.lock();
      if (self && !self->stopped_ && self->onStop) self->onStop(message);
    });
  }

  const std::uint32_t displayID_;
  const std::string connector_;
  StreamConfiguration configuration_;
  Caster cast_;
  std::function<ScreenRect()> screenRect_;
  std::weak_ptr<Queue> queue_;
  std::unique_ptr<mutter::ScreenCast> castHeld_;
  std::shared_ptr<PipeWireCaptureStream> inner_;
  std::shared_ptr<Cancellable> firstPicture_;
  std::atomic<bool> pictured_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> ended_{false};
};

// The display system itself. It must be owned by a shared_ptr, since its callbacks hold it through
// weak_from_this() and simply do nothing once it is gone.
class MutterDisplaySystem final : public DisplaySystem, public std::enable_shared_from_this<MutterDisplaySystem> {
 public:
  MutterDisplaySystem() : client_(std::make_unique<mutter::MutterClient>(mainQueue())) {}

  // Separate from the constructor because weak_from_this() is empty until a shared_ptr owns the
  // object. The change handlers are set before the first availability query, so a change during
  // that query is still heard; a failed query counts as a default Availability.
  void begin() {
    std::weak_ptr<MutterDisplaySystem> weak = weak_from_this();
    client_->onMonitorsChanged = [weak] {
      if (auto self = weak.lock()) self->refresh();
    };
    client_->onAvailabilityChanged = [weak](mutter::Availability now) {
      if (auto self = weak.lock()) self->availabilityChanged(now);
    };
    client_->availability([weak](mutter::Result<mutter::Availability> now) {
      if (auto self = weak.lock()) self->availabilityChanged(now ? now.value() : mutter::Availability{});
    });
  }

  std::string name() const override { return "mutter"; }
  bool virtualDisplayAvailable() override { return available_; }
  bool captureAccess() override { return available_; }

  // Positions are given relative to the main display, whose corner becomes (0, 0): with the main
  // monitor at x 1920 in mutter's layout, a monitor at x 0 is reported at -1920. The list is empty
  // until a first state has been read.
  std::vector<DesktopDisplay> displays() override {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<DesktopDisplay> result;
    if (!state_) return result;
    const ScreenRect origin = mainOrigin();
    for (const auto& monitor : state_->monitors) {
      DesktopDisplay display;
      display.id = idLocked(monitor.connector);
      display.name = monitor.displayName.empty() ? monitor.connector : monitor.displayName;
      display.ours = ours_.count(monitor.connector) > 0;
      if (const auto* mode = monitor.currentMode()) {
        display.pixelWidth = mode->width;
        display.pixelHeight = mode->height;
      }
      // A monitor that is connected but switched off belongs to no logical monitor, so it is
      // listed with the default scale and rectangle.
      if (const LogicalMonitor* logical = state_->logicalMonitorOf(monitor.connector)) {
        display.scale = logical->scale;
        if (auto area = areaOf(*state_, *logical))
          display.rect = ScreenRect{area->x - origin.x, area->y - origin.y, area->width, area->height};
      }
      result.push_back(std::move(display));
    }
    return result;
  }

  // Returns 0 when there is no main display; ids start at 1, so 0 cannot be mistaken for one.
  std::uint32_t mainDisplayID() override {
    std::lock_guard<std::mutex> guard(lock_);
    const LogicalMonitor* main = state_ ? mainLogical() : nullptr;
    return main && !main->connectors.empty() ? idLocked(main->connectors.front()) : 0;
  }

  std::vector<ScreenRect> activeDisplayRects(const std::set<std::uint32_t>& excluding) override {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::pair<std::uint32_t, ScreenRect>> found;
    if (!state_) return {};
    const LogicalMonitor* main = mainLogical();
    const ScreenRect origin = mainOrigin();
    for (const auto& logical : state_->logicalMonitors) {
      auto area = areaOf(*state_, logical);
      if (!area) continue;
      // front() is valid here, as areaOf() gives no area for a logical monitor without connectors.
      // A mirrored group yields one rectangle, under the id of its first connector.
      const std::uint32_t id = idLocked(logical.connectors.front());
      if (excluding.count(id)) continue;
      // The main display first, then by id.
      const std::uint32_t order = &logical == main ? 0 : id;
      found.push_back({order, ScreenRect{area->x - origin.x, area->y - origin.y, area->width, area->height}});
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ScreenRect> rects;
    for (const auto& [order, rect] : found) rects.push_back(rect);
    return rects;
  }

  // Empty for an unknown id, a monitor that is gone or one without a place in the layout. Callers
  // take a width of 0 as not there.
  ScreenRect rect(std::uint32_t displayID) override {
    std::lock_guard<std::mutex> guard(lock_);
    return rectLocked(displayID);
  }
  // Mutter's state is where a desktop tool put the display already.
  ScreenRect follow(std::uint32_t displayID) override { return rect(displayID); }
  bool isActive(std::uint32_t displayID) override {
    std::lock_guard<std::mutex> guard(lock_);
    return displayID != 0 && connectorLocked(displayID) != nullptr && rectLocked(displayID).width > 0;
  }

  void createExtended(const std::string& name, std::uint32_t serial, int width, int height, DisplayOrigin origin,
                      std::function<void(DisplayResult<VDHandle>)> done) override {
    if (!available_) return done(creationFailure(1));
    creations_.push_back(Creation{name, serial, width, height, origin, std::move(done)});
    // The creation in progress stays at the front until finishCreation() removes it, so a size of
    // 1 means that nothing was running. Otherwise the new entry waits its turn.
    if (creations_.size() == 1) createNext();
  }

  void move(std::uint32_t displayID, DisplayOrigin origin, std::function<void(bool)> done) override {
    place(displayID, origin, true, std::move(done));
  }

  std::shared_ptr<Cancellable> screen(std::uint32_t displayID,
                                      std::function<void(DisplayResult<CapturableDisplay>)> completion,
                                      Queue& queue) override {
    // Captured by value in the mutable lambda below, so the count lives on from one repeat to the
    // next. The lambda returns true once it has called completion, which ends the repeats, and
    // false to be run again.
    int attempt = 0;
    std::weak_ptr<MutterDisplaySystem> weak = weak_from_this();
    return ExtendedDesktop::repeatOnQueue(queue, kLookupPause, [=]() mutable {
      auto self = weak.lock();
      const ScreenRect found = self ? self->rect(displayID) : ScreenRect{};
      if (found.width > 0 && found.height > 0) {
        completion(CapturableDisplay{displayID, static_cast<int>(found.width), static_cast<int>(found.height)});
        return true;
      }
      if (!self || ++attempt > kLookupAttempts) {
        completion(DisplayFailure{"Mirava", 1, displayUnavailable()});
        return true;
      }
      return false;
    });
  }

  std::shared_ptr<CaptureStream> stream(const CapturableDisplay& display, int width, int height,
                                        const FloatRect& sourceRect) override {
    const StreamConfiguration configuration = ExtendedDesktop::configuration(width, height, sourceRect);
    const std::uint32_t id = display.displayID;
    // Only the first capture of a virtual display takes this path. The move leaves the entry's
    // stream null, so a further capture of the same display falls through to a monitor cast, and
    // release() then stops the cast but no longer the stream, which its new holder owns.
    if (auto it = virtuals_.find(id); it != virtuals_.end() && it->second.stream) {
      // The consumer that made the virtual monitor is its capture.
      std::shared_ptr<PipeWireCaptureStream> taken = std::move(it->second.stream);
      taken->updateConfiguration(configuration);
      return taken;
    }
    std::string connector;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (const std::string* known = connectorLocked(id)) connector = *known;
    }
    // No stream for an id whose monitor is not in the current state; the caller gets null.
    if (connector.empty()) return nullptr;
    std::weak_ptr<MutterDisplaySystem> weak = weak_from_this();
    auto cast = [weak](const std::string& monitor,
                       std::function<void(mutter::Result<std::unique_ptr<mutter::ScreenCast>>)> done) {
      auto self = weak.lock();
      if (!self) return done(mutter::Failure{mutter::Failure::Kind::Closed, "", "gone"});
      self->client_->recordMonitor(monitor, mutter::CursorMode::Embedded, std::move(done));
    };
    return std::make_shared<MonitorCastStream>(id, connector, configuration, cast, rectOf(id));
  }

  // Mutter removes a cast's monitor when the session's owner leaves the bus,
  // so nothing of an ended run stays; at exit every cast of this one ends.
  void removeStale() override {
    // The entries stay in the map, so a handle dropped later still finds its own in release() and
    // stops both parts again.
    for (auto& [id, display] : virtuals_) {
      if (display.stream) display.stream->stop();
      if (display.cast) display.cast->stop();
    }
  }

  std::unique_ptr<DisplayWatch> watch(Queue& queue) override {
    auto watch = std::make_shared<MutterWatch>(queue);
    // Kept weakly, so that dropping the returned watch ends it; notify() sweeps out the expired
    // entries.
    watches_.push_back(watch);
    // The owner holds the watch; the system only tells it of changes.
    struct Held final : DisplayWatch {
      std::shared_ptr<MutterWatch> inner;
      bool start() override {
        // Reads the outer onChange when a change comes, not now, so the owner may set or replace
        // it after start().
        inner->onChange = [this] {
          if (onChange) onChange();
        };
        return inner->start();
      }
      void stop() override { inner->stop(); }
      bool poll() override { return inner->poll(); }
    };
    auto held = std::make_unique<Held>();
    held->inner = watch;
    return held;
  }

 private:
  struct Creation {
    std::string name;
    std::uint32_t serial = 0;
    int width = 0;
    int height = 0;
    DisplayOrigin origin;
    std::function<void(DisplayResult<VDHandle>)> done;
  };

  // One virtual display of ours, kept while a handle holds it.
  struct Virtual {
    std::unique_ptr<mutter::ScreenCast> cast;
    // The consumer whose connection made the monitor, until a capture takes it.
    std::shared_ptr<PipeWireCaptureStream> stream;
    std::string connector;
  };

  // What a VDHandle holds: the display goes when the last copy does.
  struct Keeper {
    // Weak, so a handle that outlives the system does not keep it alive and its end then does
    // nothing.
    std::weak_ptr<MutterDisplaySystem> system;
    std::uint32_t id = 0;
    ~Keeper() {
      auto owner = system;
      const std::uint32_t display = id;
      // Works on copies of the members, because the posted call runs after this object is
      // destroyed. The hop to the main queue is needed as release() changes virtuals_, which
      // belongs to that thread.
      auto release = [owner, display] {
        if (auto self = owner.lock()) self->release(display);
      };
      if (mainQueue().isCurrent()) {
        release();
      } else {
        mainQueue().async(release);
      }
    }
  };

  // A wait for mutter's state to satisfy `ready`, checked after every reading.
  struct Waiter {
    std::function<bool()> ready;
    std::function<void(bool)> done;
    std::shared_ptr<Cancellable> limit;
  };

  // --- state (lock_ held) ---

  const LogicalMonitor* mainLogical() const {
    // Falls back to the first logical monitor when none is marked primary, so that positions still
    // have a common origin.
    if (!state_) return nullptr;
    if (const LogicalMonitor* primary = state_->primary()) return primary;
    return state_->logicalMonitors.empty() ? nullptr : &state_->logicalMonitors.front();
  }

  ScreenRect mainOrigin() const {
    const LogicalMonitor* main = mainLogical();
    return main ? ScreenRect{main->x, main->y, 0, 0} : ScreenRect{};
  }

  // Gives a connector its id on first sight and the same one ever after, unless claimNewMonitor()
  // binds it anew. Entries are not removed, so a monitor unplugged and plugged in again keeps its
  // id.
  std::uint32_t idLocked(const std::string& connector) {
    auto [it, added] = ids_.try_emplace(connector, nextID_);
    if (added) ++nextID_;
    return it->second;
  }

  const std::string* connectorLocked(std::uint32_t id) const {
    for (const auto& [connector, known] : ids_) {
      // An id counts only while its monitor is in the current state. A result that is not null
      // therefore also proves state_ is set, which rectLocked() relies on when it dereferences it.
      if (known == id && state_ && state_->monitor(connector)) return &connector;
    }
    return nullptr;
  }

  ScreenRect rectLocked(std::uint32_t id) const {
    const std::string* connector = connectorLocked(id);
    if (!connector) return {};
    const LogicalMonitor* logical = state_->logicalMonitorOf(*connector);
    auto area = logical ? areaOf(*state_, *logical) : std::nullopt;
    if (!area) return {};
    const ScreenRect origin = mainOrigin();
    return ScreenRect{area->x - origin.x, area->y - origin.y, area->width, area->height};
  }

  // Gives streams a way to ask for the display's present place at any time, so a move is seen
  // without telling them. The answer is an empty rectangle once the system is gone.
  std::function<ScreenRect()> rectOf(std::uint32_t id) {
    std::weak_ptr<MutterDisplaySystem> weak = weak_from_this();
    return [weak, id] {
      auto self = weak.lock();
      return self ? self->rect(id) : ScreenRect{};
    };
  }

  // --- mutter's state, read again after every change (folded) ---

  // Casts and displays are offered once the services answer and their
  // state has been read: a new monitor is told apart from the ones before it.
  void availabilityChanged(mutter::Availability now) {
    const bool was = servicesUp_;
    servicesUp_ = now.both();
    trace(std::string("Mirava: mutter's screen casts ") + (servicesUp_ ? "answer" : "do not answer"));
    // available_ is not raised here but in read(), after a state is stored. A creation started
    // sooner would have an empty list of earlier monitors and could take an old one for its own.
    if (servicesUp_) return refresh();
    available_ = false;
    if (was) {
      {
        // The old state is dropped so that queries do not go on showing monitors nobody keeps
        // track of. Watches are told only if the services had been up, and after the lock is
        // released, since they may query at once.
        std::lock_guard<std::mutex> guard(lock_);
        state_.reset();
      }
      notify();
    }
  }

  void refresh() {
    // One reading runs at a time. Five notices during a reading lead to just one more after it,
    // which is enough because that one starts later than all of them.
    if (reading_) {
      readAgain_ = true;
      return;
    }
    reading_ = true;
    std::weak_ptr<MutterDisplaySystem> weak = weak_from_this();
    client_->getCurrentState([weak](mutter::Result<DisplayConfigState> state) {
      if (auto self = weak.lock()) self->read(std::move(state));
    });
  }

  void read(mutter::Result<DisplayConfigState> state) {
    reading_ = false;
    bool changed = false;
    // A failed reading leaves the last good state in place, and the waiters below are checked
    // against it again.
    if (state) {
      std::lock_guard<std::mutex> guard(lock_);
      changed = !state_ || !(*state_ == state.value());
      state_ = state.take();
      for (const auto& monitor : state_->monitors) idLocked(monitor.connector);
    }
    // Stands after the block above because hasState() takes lock_ itself, and the mutex cannot be
    // locked twice by one thread.
    available_ = servicesUp_ && hasState();
    if (changed) notify();
    checkWaiters();
    if (readAgain_) {
      readAgain_ = false;
      refresh();
    }
  }

  void notify() {
    std::erase_if(watches_, [](const std::weak_ptr<MutterWatch>& w) { return w.expired(); });
    for (auto& weak : watches_) {
      if (auto watch = weak.lock()) watch->changed(watch);
    }
  }

  void checkWaiters() {
    // The list is taken out before the loop because a done callback may call await(), which adds
    // to waiters_ and would upset a loop over it. Waiters that are not ready go back for the next
    // reading.
    auto pending = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : pending) {
      if (waiter->ready()) {
        waiter->limit->cancel();
        waiter->done(true);
      } else {
        waiters_.push_back(waiter);
      }
    }
  }

  // `done(true)` once a reading satisfies `ready`, `done(false)` after the limit.
  void await(std::function<bool()> ready, std::function<void(bool)> done) {
    auto waiter = std::make_shared<Waiter>(Waiter{std::move(ready), std::move(done), nullptr});
    std::weak_ptr<MutterDisplaySystem> weak = weak_from_this();
    std::weak_ptr<Waiter> weakWaiter = waiter;
    // The timer is set before the first check, as both that check and checkWaiters() cancel it
    // without a null test. It holds the waiter weakly, so a finished waiter, with whatever its
    // callbacks own, is freed without waiting for the limit.
    waiter->limit = mainQueue().after(kSettleLimit, [weak, weakWaiter] {
      auto self = weak.lock();
      auto waiter = weakWaiter.lock();
      if (!self || !waiter) return;
      std::erase(self->waiters_, waiter);
      waiter->done(false);
    });
    // A condition that holds already is answered at once, without a reading. Otherwise a reading
    // is asked for here, in case the change came before the wait began and brings no further
    // notice.
    if (waiter->ready()) {
      waiter->limit->cancel();
      return waiter->done(true);
    }
    waiters_.push_back(waiter);
    refresh();
  }

  // --- virtual displays, made one at a time so that each new monitor is known ---

  void createNext() {
    if (creations_.empty()) return;
    // The connectors known before the cast is asked for. claimNewMonitor() compares against this
    // set, which tells one new monitor from another only while a single creation is running.
    std::set<std::string> before;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (state_)
        for (const auto& monitor : state_->monitors) before.insert(monitor.connector);
    }
    std::weak_ptr<MutterDisplaySystem> weak = weak_from_this();
    client_->recordVirtual(mutter::CursorMode::Embedded,
                           [weak, before](mutter::Result<std::unique_ptr<mutter::ScreenCast>> cast) {
                             if (auto self = weak.lock()) self->castReady(std::move(cast), before);
                           });
  }

  // Ends the creation at the front, made or failed, and starts the next. Each outcome of the chain
  // has to come here exactly once: a missed call would leave the queue standing, a second one
  // would remove somebody else's entry.
  void finishCreation(DisplayResult<VDHandle> result) {
    Creation creation = std::move(creations_.front());
    creations_.pop_front();
    creation.done(std::move(result));
    createNext();
  }

  void castReady(mutter::Result<std::unique_ptr<mutter::ScreenCast>> cast, std::set<std::string> before) {
    const Creation& creation = creations_.front();
    if (!cast) {
      trace(std::string("Mirava: mutter's virtual display cast failed: ") + cast.failure().message);
      return finishCreation(creationFailure(3));
    }
    std::uint32_t id = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The id is reserved before the monitor exists, because the stream and the handle need it
      // now. The connector is bound to it later, in claimNewMonitor().
      id = nextID_++;
    }
    Virtual display;
    display.cast = cast.take();
    display.stream = std::make_shared<PipeWireCaptureStream>(
        id, ExtendedDesktop::configuration(creation.width, creation.height),
        PipeWireSource{display.cast->nodeId(), creation.width, creation.height, -1}, rectOf(id));
    std::weak_ptr<MutterDisplaySystem> weak = weak_from_this();
    // When mutter closes the cast its monitor goes too, so the state is read again.
    display.cast->onClosed = [weak] {
      if (auto self = weak.lock()) self->refresh();
    };
    // Mutter makes the monitor once a consumer connects, at the size it asks.
    if (auto error = display.stream->open()) {
      trace("Mirava: the virtual display's PipeWire stream failed: " + *error);
      display.stream->stop();
      return finishCreation(creationFailure(4));
    }
    // Stored before the wait, since claimNewMonitor() writes the connector into this entry.
    virtuals_[id] = std::move(display);
    // From here on the keeper owns the entry. The callbacks carry it along, so any failure that
    // drops them without making a handle also releases the display.
    auto keeper = std::make_shared<Keeper>();
    keeper->system = weak_from_this();
    keeper->id = id;
    // The condition is more than a test: on success it claims the monitor. That is sound because a
    // waiter is finished as soon as its condition first holds.
    await([weak, before, id] {
            auto self = weak.lock();
            return self && self->claimNewMonitor(id, before);
          },
          [weak, id, keeper](bool appeared) mutable {
            auto self = weak.lock();
            if (!self) return;
            if (!appeared) return self->finishCreation(creationFailure(5));  // the keeper releases it
            self->sized(id, std::move(keeper));
          });
  }

  // Binds the first monitor that appeared since `before` to display `id`.
  bool claimNewMonitor(std::uint32_t id, const std::set<std::string>& before) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!state_) return false;
    for (const auto& monitor : state_->monitors) {
      if (before.count(monitor.connector) || ours_.count(monitor.connector)) continue;
      // A monitor may be listed before it has a place in the layout. It is left for a later
      // reading, as sized() needs its rectangle.
      if (!state_->logicalMonitorOf(monitor.connector)) continue;
      // Replaces the id that read() gave the connector moments before. If the creation reserved 3,
      // read() gives the new monitor 4 and this line sets it to 3; 4 is not used again.
      ids_[monitor.connector] = id;
      ours_.insert(monitor.connector);
      virtuals_[id].connector = monitor.connector;
      return true;
    }
    return false;
  }

  // Checks that the monitor came up at the size asked for, then moves it to its origin. The
  // comparison uses layout units: in the logical layout a 1920x1080 monitor at scale 2 measures
  // 960x540 and is turned down as a missing mode.
  void sized(std::uint32_t id, std::shared_ptr<Keeper> keeper) {
    const Creation& creation = creations_.front();
    const ScreenRect now = rect(id);
    if (now.width != creation.width || now.height != creation.height)
      return finishCreation(modeUnavailable(creation.width, creation.height));
    std::weak_ptr<MutterDisplaySystem> weak = weak_from_this();
    place(id, creation.origin, true, [weak, id, keeper](bool placed) mutable {
      auto self = weak.lock();
      if (!self) return;
      if (!placed) return self->finishCreation(arrangementFailure());
      VDHandle handle;
      handle.displayID = id;
      // The handle now holds the keeper, so from here the display lives as long as the caller's
      // copies of it.
      handle.object = std::move(keeper);
      self->finishCreation(std::move(handle));
    });
  }

  void release(std::uint32_t id) {
    auto it = virtuals_.find(id);
    if (it == virtuals_.end()) return;
    // The entry leaves the map before its parts are stopped, so a second release finds nothing.
    // The lock is taken only for ours_, and being declared after the display it is let go before
    // the cast and stream are destroyed.
    Virtual display = std::move(it->second);
    virtuals_.erase(it);
    if (display.stream) display.stream->stop();
    if (display.cast) display.cast->stop();
    std::lock_guard<std::mutex> guard(lock_);
    ours_.erase(display.connector);
  }

  // Puts the display at `origin` (global space) through a temporary
  // configuration: every other monitor keeps its place relative to the main
  // one, and all of them shift together where the new place lies left of or
  // above them, as mutter's layout starts at (0, 0).
  // Mutter's layout with the display at `origin`; empty when there is no
  // such display or the place lies beyond any layout.
  std::optional<std::pair<std::uint32_t, std::vector<mutter::LogicalMonitorConfig>>> layoutWith(
      std::uint32_t id, DisplayOrigin origin) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::string* connector = connectorLocked(id);
    if (!connector || !state_) return std::nullopt;
    const ScreenRect main = mainOrigin();
    auto config = mutter::configOf(*state_);
    bool found = false;
    for (auto& logical : config) {
      for (const auto& assigned : logical.monitors) {
        if (assigned.connector != *connector) continue;
        // The origin is relative to the main display, so the main one's corner is added to get
        // mutter's coordinates. The sum is made in 64 bits, where two 32-bit values cannot
        // overflow.
        const std::int64_t x = std::int64_t{origin.x} + main.x, y = std::int64_t{origin.y} + main.y;
        // Half the int range is the limit so that the shift below still fits: the largest value
        // allowed minus the smallest comes to exactly INT_MAX.
        if (x < INT_MIN / 2 || x > INT_MAX / 2 || y < INT_MIN / 2 || y > INT_MAX / 2) return std::nullopt;
        logical.x = static_cast<std::int32_t>(x);
        logical.y = static_cast<std::int32_t>(y);
        found = true;
      }
    }
    if (!found) return std::nullopt;
    // Finds the top left corner of the whole layout, which is then moved to (0, 0). With the main
    // display at (0, 0) and the new place at (-1280, 0), left is -1280: the display lands at 0 and
    // the main one at 1280, still 1280 apart.
    std::int32_t left = INT_MAX, top = INT_MAX;
    for (const auto& logical : config) {
      left = std::min(left, logical.x);
      top = std::min(top, logical.y);
    }
    for (auto& logical : config) {
      logical.x -= left;
      logical.y -= top;
    }
    // The serial names the state this layout was built from; mutter refuses a configuration whose
    // serial is out of date.
    return std::make_pair(state_->serial, std::move(config));
  }

  // Applies the layout, then reports success only when a reading shows the display at its origin.
  // done(false) comes for an unknown display, a place out of range, a refusal or the settle limit.
  void place(std::uint32_t id, DisplayOrigin origin, bool retry, std::function<void(bool)> done) {
    auto layout = layoutWith(id, origin);
    if (!layout) return done(false);
    std::weak_ptr<MutterDisplaySystem> weak = weak_from_this();
    client_->applyMonitorsConfig(
        layout->first, std::move(layout->second), [weak, id, origin, retry, done](std::optional<mutter::Failure> failure) mutable {
          auto self = weak.lock();
          if (!self) return done(false);
          if (failure) {
            trace("Mirava: mutter refused the arrangement: " + failure->message);
            // Only a rejection is worth a second try; other failures end the move. The second call
            // passes retry as false, so there are at most two.
            if (!retry || failure->kind != mutter::Failure::Kind::Rejected) return done(false);
            // A change of the arrangement may have come first: once more on the newest state.
            return self->await([] { return true; }, [weak, id, origin, done](bool) mutable {
              if (auto self = weak.lock()) return self->place(id, origin, false, std::move(done));
              done(false);
            });
          }
          // Mutter's acceptance is not yet the new state. The wait compares places relative to the
          // main display, so the shift made in layoutWith() does not matter.
          self->await(
              [weak, id, origin] {
                auto self = weak.lock();
                if (!self) return false;
                const ScreenRect now = self->rect(id);
                return now.x == origin.x && now.y == origin.y;
              },
              std::move(done));
        });
  }

  // Takes lock_, so it must not be called with the lock held.
  bool hasState() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_.has_value();
  }

  std::unique_ptr<mutter::MutterClient> client_;
  // Main thread only.
  bool servicesUp_ = false;
  // Read from any thread.
  std::atomic<bool> available_{false};

  mutable std::mutex lock_;  // guards state_, ids_, nextID_, ours_
  std::optional<DisplayConfigState> state_;
  std::map<std::string, std::uint32_t> ids_;
  // Starts at 1, as 0 stands for no display.
  std::uint32_t nextID_ = 1;
  // Connectors of the virtual monitors made here, from the claim until release(). displays() marks
  // them as ours, and a later creation passes over them.
  std::set<std::string> ours_;

  // Main thread only.
  bool reading_ = false;
  // Set when a change notice comes during a reading; read() clears it and starts another.
  bool readAgain_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::vector<std::weak_ptr<MutterWatch>> watches_;
  // The front entry is the one being made. The chain refers to it by reference, which stays valid
  // when createExtended() adds to the back of a deque.
  std::deque<Creation> creations_;
  std::map<std::uint32_t, Virtual> virtuals_;
};

}  // namespace

// begin() can run only after make_shared has returned, as it needs the weak pointer. The system
// comes back before mutter has answered, so virtualDisplayAvailable() is false at first and turns
// true with the first reading.
std::shared_ptr<DisplaySystem> makeMutterDisplaySystem() {
  auto system = std::make_shared<MutterDisplaySystem>();
  system->begin();
  return system;
}

}  // namespace mirava
