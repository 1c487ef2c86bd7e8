/*
 * Keeps one screen per online iPad in step with its saved settings. Public calls change the
 * registry or some marks and ask for a reconcile; a single loop on the main queue then runs passes
 * that stop the screens of departed devices and bring each online one to its wanted state. The
 * work is done by coroutines that suspend at backend calls, so other calls can change the shared
 * maps in between. After each wait a step therefore compares the key's generation, or the epoch
 * that a full stop raises, before it touches the state again.
 */
#include "screens/ScreenManager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <coroutine>
#include <exception>
#include <utility>
#include <variant>

#include "platform/dispatch/Queue.h"
#include "screens/ScreenGeometry.h"

namespace mirava {
namespace {

// A lazily started coroutine without a result; awaiting it runs it and
// resumes the awaiter when it ends.
class Task {
 public:
  struct promise_type {
    std::coroutine_handle<> continuation;

    Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    // The body does not run until the task is awaited, which is when the continuation is known.
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Final {
        bool await_ready() noexcept { return false; }
        // Handing back the next handle instead of calling resume() keeps the stack flat through
        // chains of tasks. The frame stays suspended here until ~Task destroys it.
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          auto next = h.promise().continuation;
          return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Final{};
    }
    void return_void() {}
    // An exception that leaves a step ends the process, so nothing called from a step may throw
    // past it.
    void unhandled_exception() { std::terminate(); }
  };

  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Destroys the frame even if the body has not ended, so a Task has to outlive its co_await.
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().continuation = awaiter;
    return handle_;
  }
  void await_resume() const noexcept {}

 private:
  std::coroutine_handle<promise_type> handle_;
};

// A coroutine that starts at once and frees itself when it ends.
struct Detached {
  // Nobody holds a handle to this frame, so the coroutine must own what it uses after a
  // suspension: parameters are taken by value, the manager as a shared_ptr.
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

// Awaits an operation that reports its result through a completion, whether
// the completion runs before the operation returns or later.
template <class T>
class Completion {
 public:
  using Operation = std::function<void(std::function<void(T)>)>;
  explicit Completion(Operation operation) : operation_(std::move(operation)) {}

  bool await_ready() const noexcept { return false; }
  // If the completion runs inside operation_, the value is set while suspended is still false;
  // nothing is resumed and returning false lets the coroutine carry on. Otherwise the later
  // completion resumes it. The state is shared with the callback, so a late call still finds it
  // after this object is gone. There is no lock, because completions arrive on the main thread.
  bool await_suspend(std::coroutine_handle<> handle) {
    state_->handle = handle;
    operation_([state = state_](T value) {
      if (state->value) return;  // a second completion is ignored
      state->value.emplace(std::move(value));
      if (state->suspended) state->handle.resume();
    });
    if (state_->value) return false;
    state_->suspended = true;
    return true;
  }
  // Moving the value out leaves the optional engaged, so a second completion is still recognised.
  T await_resume() { return std::move(*state_->value); }

 private:
  struct State {
    std::optional<T> value;
    std::coroutine_handle<> handle;
    bool suspended = false;
  };
  Operation operation_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using Done = std::monostate;

ScreenRect rectAt(const ScreenOrigin& origin, std::int64_t width, std::int64_t height) {
  return ScreenRect{origin.x, origin.y, width, height};
}

// X has no negative coordinates: a display that reaches above the top of
// everything (beside the main display) or left of its left edge (above or
// below it) makes X shift the user's monitors, and their windows jump. The
// nearest place on the same side that stays within keeps them where they
// are; without one the place stands.
ScreenRect keepMonitorsInPlace(const ScreenRect& place, const std::vector<ScreenRect>& occupied,
                               const std::vector<ScreenRect>& among) {
  if (occupied.empty()) return place;
  const ScreenRect& main = occupied.front();
  std::int64_t top = main.y, left = main.x;
  for (const ScreenRect& r : occupied) {
    top = std::min(top, r.y);
    left = std::min(left, r.x);
  }
  // Beside the main display only the vertical position can reach too far, above or below it only
  // the horizontal one.
  const bool beside = place.x >= main.maxX() || place.maxX() <= main.x;
  const std::int64_t edge = beside ? top : left;
  const std::int64_t from = beside ? place.y : place.x;
  // With a 1920 x 1080 monitor at 0, 0, a 2560 x 1440 display centred on its right has y = -180.
  // The edge is 0, so the display moves down to y = 0 if nothing is in the way there.
  if (from >= edge) return place;
  // The edge itself, and just past each display along the side.
  std::vector<std::int64_t> positions{edge};
  for (const ScreenRect& r : among) positions.push_back(beside ? r.maxY() : r.maxX());
  std::erase_if(positions, [edge](std::int64_t p) { return p < edge; });
  std::stable_sort(positions.begin(), positions.end(),
                   [from](std::int64_t a, std::int64_t b) { return std::llabs(a - from) < std::llabs(b - from); });
  for (std::int64_t p : positions) {
    ScreenRect candidate = place;
    (beside ? candidate.y : candidate.x) = p;
    // Touching the main display is required, so a position past a far monitor cannot detach the
    // screen from it.
    if (candidate.touches(main) && ScreenGeometry::isFree(candidate, among)) return candidate;
  }
  return place;
}

ScreenOrigin originOf(const ScreenRect& rect) {
  return ScreenOrigin{static_cast<int>(rect.x), static_cast<int>(rect.y)};
}

}  // namespace

// The coroutine steps; each holds the manager for as long as it runs.
struct ScreenManager::Steps {
  using Self = std::shared_ptr<ScreenManager>;

  // Turns the backend's stop into something to await. The key is copied into the operation, so the
  // caller's reference need not last.
  static Completion<Done> stopOnBackend(const Self& self, const std::string& key) {
    return Completion<Done>([backend = self->backend_, key](std::function<void(Done)> done) {
      backend->stop(key, [done] { done({}); });
    });
  }

  static Detached loop(Self self) {
    // A loop that started in the meantime consumes the request.
    if (self->running_) co_return;
    self->running_ = true;
    while (self->pending_) {
      // Cleared before the pass, so a request that arrives while the pass waits leads to another
      // pass.
      self->pending_ = false;
      Task step = pass(self);
      co_await step;
    }
    // Nothing suspends between the last test of pending_ and this line, so on the main thread no
    // request can slip in between and be lost.
    self->running_ = false;
  }

  static Task pass(Self self) {
    ScreenManager& m = *self;
    const std::uint64_t epoch = m.epoch_;
    const std::vector<OnlineScreenDevice> online = m.onlineDevices_();
    std::set<std::string> onlineKeys;
    for (const auto& device : online) onlineKeys.insert(device.key);

    // The keys are copied first because infos_ can change at each wait, which would break an
    // iteration over the map itself.
    std::vector<std::string> held;
    for (const auto& [key, info] : m.infos_) held.push_back(key);
    for (const auto& key : held) {
      if (onlineKeys.count(key) || !m.infos_.count(key)) continue;
      bool stopNow = false;
      // A deliberate departure, or no grace period at all, stops the screen now. Otherwise the
      // first pass sets a deadline and later passes compare with it.
      if (m.immediate_.count(key) || m.grace_ <= 0) {
        stopNow = true;
      } else if (auto until = m.graceUntil_.find(key); until != m.graceUntil_.end()) {
        stopNow = until->second <= m.now_();
      } else {
        m.graceUntil_[key] = m.now_() + m.grace_;
        m.infos_[key].reconnecting = true;
        // The extra 0.05 s puts the pass after the deadline: with a grace of 10 and a departure at
        // 100, the deadline is 110 and the pass is due at 110.05.
        m.scheduleReconcile(m.grace_ + 0.05);
      }
      if (!stopNow) continue;
      const std::uint64_t generation = m.generations_[key];
      auto stopping = stopOnBackend(self, key);
      co_await stopping;
      // A key that got a new generation during the stop belongs to someone else now and keeps its
      // entry.
      if (m.current(key, generation)) m.erase(key);
      // A full stop ran during the wait, so what this pass knows is out of date.
      if (m.epoch_ != epoch) {
        m.notify();
        co_return;
      }
    }

    // A mark without a screen has nothing left to stop; kept, it could cut short the grace period
    // of a later departure.
    std::erase_if(m.immediate_, [&](const std::string& key) { return !m.infos_.count(key); });
    // A failure is remembered while the device is online or its screen is held; after that a
    // returning device starts afresh.
    std::erase_if(m.failedKeys_,
                  [&](const std::string& key) { return !onlineKeys.count(key) && !m.infos_.count(key); });

    for (const auto& device : online) {
      if (m.epoch_ != epoch) break;
      m.graceUntil_.erase(device.key);
      m.immediate_.erase(device.key);
      if (auto it = m.infos_.find(device.key); it != m.infos_.end()) {
        // A device back within its grace period gets another try even if its screen had failed.
        if (it->second.reconnecting) m.failedKeys_.erase(device.key);
        it->second.reconnecting = false;
      }
      Task step = bring(self, device, epoch);
      co_await step;
    }
    m.notify();
  }

  // Compares the wanted state with the one held and picks the smallest step: nothing, a quality
  // change in place, or a stop followed by a new start.
  static Task bring(Self self, OnlineScreenDevice device, std::uint64_t epoch) {
    ScreenManager& m = *self;
    const std::string& key = device.key;
    ScreenSettings settings;
    // A device that is not remembered mirrors in sd, whatever the registry holds for its key.
    if (device.remembered) {
      settings = m.registry_->screenSettings(key);
    } else {
      settings = ScreenSettings{ScreenMode::mirror, ScreenQuality::sd, std::nullopt, std::nullopt};
    }
    const bool available = m.backend_->virtualDisplayAvailable();
    const ScreenMode mode = available ? settings.mode : ScreenMode::mirror;
    // Part of the comparison below, so a change in availability alone restarts the screen.
    const bool degraded = !available;
    const ScreenOrientation orientation = settings.orientation.value_or(ScreenOrientation::landscape);

    auto it = m.infos_.find(key);
    if (it == m.infos_.end()) {
      // A failed key is not started again by ordinary passes, which would otherwise repeat the
      // failure each time.
      if (!m.failedKeys_.count(key)) {
        Task step = start(self, device, settings, mode, degraded);
        co_await step;
      }
      co_return;
    }
    const ScreenInfo info = it->second;
    if (info.mode == mode && info.degraded == degraded && info.orientation == orientation) {
      switch (info.phase.kind) {
        case ScreenPhase::Kind::live:
          if (info.quality != settings.quality) {
            const std::uint64_t generation = m.generations_[key];
            Completion<Done> changing(
                [backend = m.backend_, key, quality = settings.quality](std::function<void(Done)> done) {
                  backend->setQuality(key, quality, [done] { done({}); });
                });
            co_await changing;
            // Recorded only for the screen that was changed; one begun during the wait carries its
            // own quality.
            if (m.current(key, generation)) m.infos_[key].quality = settings.quality;
          }
          break;
        case ScreenPhase::Kind::starting:
        case ScreenPhase::Kind::failed:
          if (!m.failedKeys_.count(key)) {
            Task step = start(self, device, settings, mode, degraded);
            co_await step;
          }
          break;
      }
      co_return;
    }
    // A new mode, orientation or availability deserves a fresh attempt, so the old failure no
    // longer counts.
    m.failedKeys_.erase(key);
    const std::uint64_t generation = m.generations_[key];
    auto stopping = stopOnBackend(self, key);
    co_await stopping;
    if (m.current(key, generation)) m.erase(key);
    // Starts only if the stop left the key free: no full stop in between, no newer screen and no
    // new failure.
    if (m.epoch_ != epoch || m.infos_.count(key) || m.failedKeys_.count(key)) co_return;
    Task step = start(self, device, settings, mode, degraded);
    co_await step;
  }

  // Publishes the screen as starting, asks the backend for it, and then records live or failed.
  // The result counts only if the generation given by begin still holds once the backend answers.
  static Task start(Self self, OnlineScreenDevice device, ScreenSettings settings, ScreenMode mode,
                    bool degraded) {
    ScreenManager& m = *self;
    const std::string key = device.key;
    const ScreenOrientation orientation = settings.orientation.value_or(ScreenOrientation::landscape);
    m.begin(key, ScreenInfo{key, mode, settings.quality, ScreenPhase::starting(), std::nullopt, false, orientation,
                            degraded, std::nullopt});
    const std::uint64_t generation = m.generations_[key];
    // Neither erase nor the renumbering in stopEvery touches latestStart_, so a late result can
    // still tell whether a newer start has taken the key.
    m.latestStart_[key] = generation;
    m.notify();

    std::optional<DisplayFailure> failure;
    std::optional<ScreenRect> desktop;
    bool moved = false;
    if (mode == ScreenMode::mirror) {
      Completion<std::optional<DisplayFailure>> starting(
          [backend = m.backend_, key, quality = settings.quality,
           orientation](std::function<void(std::optional<DisplayFailure>)> done) {
            backend->startMirror(key, quality, orientation, std::move(done));
          });
      failure = co_await starting;
    } else {
      const Size size = logicalSize(device.display, orientation);
      const std::vector<ScreenRect> occupied = m.backend_->displayRects(key);
      std::optional<ScreenRect> preferred;
      // Built with the size wanted now, so the size test in restore passes and only an overlap can
      // move the display.
      if (settings.origin) preferred = rectAt(*settings.origin, size.width, size.height);
      std::vector<ScreenRect> reserved;
      // Saved places of other extended iPads that show no desktop now, so that a display pushed
      // off its own place does not take theirs. Those with a desktop are skipped, as the backend
      // reports active displays in occupied.
      for (const DeviceRecord& record : m.registry_->all()) {
        if (record.id == key) continue;
        auto other = m.infos_.find(record.id);
        if (other != m.infos_.end() && other->second.desktop) continue;
        if (record.screen.mode != ScreenMode::extend || !record.screen.origin) continue;
        const Size place =
            logicalSize(record.display, record.screen.orientation.value_or(ScreenOrientation::landscape));
        reserved.push_back(rectAt(*record.screen.origin, place.width, place.height));
      }
      const ScreenGeometry::Placement placement =
          ScreenGeometry::restore(preferred, size.width, size.height, occupied, reserved);
      moved = placement.moved;
      ScreenRect place = placement.rect;
      // An empty preferred also compares unequal, so a first placement comes through here as well.
      if (place != preferred) {
        // A place of our own choosing, not the user's: one that keeps the monitors still.
        std::vector<ScreenRect> among = occupied;
        // Matches restore, which considers the reserved places only when a saved position had to
        // be given up.
        if (preferred) among.insert(among.end(), reserved.begin(), reserved.end());
        place = keepMonitorsInPlace(place, occupied, among);
      }
      const std::string name = kVirtualDisplayNamePrefix + device.name;
      const ScreenOrigin origin = originOf(place);
      Completion<DisplayResult<ScreenRect>> starting(
          [backend = m.backend_, key, name, serial = serial(key), size, origin,
           quality = settings.quality](std::function<void(DisplayResult<ScreenRect>)> done) {
            backend->startExtended(key, name, serial, size.width, size.height, origin, quality, std::move(done));
          });
      DisplayResult<ScreenRect> result = co_await starting;
      if (auto* rect = std::get_if<ScreenRect>(&result)) {
        // The rectangle actually given, which may differ from the one asked for; it is what gets
        // published and saved.
        desktop = *rect;
      } else {
        failure = std::get<DisplayFailure>(result);
      }
    }

    if (!m.current(key, generation)) {
      // Stopped or replaced meanwhile: what this start made must not stay,
      // unless a later start of the key has replaced it already.
      if (!failure && m.latestStart_[key] == generation) {
        auto stopping = stopOnBackend(self, key);
        co_await stopping;
      }
      co_return;
    }
    // The backend is told to stop after a failed start too, before the failure is published. No
    // retry is scheduled here, unlike in streamFailed: the key stays marked until retry, a return
    // from an interruption or changed settings clear it.
    if (failure) {
      auto stopping = stopOnBackend(self, key);
      co_await stopping;
      if (!m.current(key, generation)) co_return;
      m.failedKeys_.insert(key);
      ScreenInfo& info = m.infos_[key];
      info.phase = ScreenPhase::failed(failure->message);
      info.desktop.reset();
      co_return;
    }
    ScreenInfo& info = m.infos_[key];
    info.phase = ScreenPhase::live();
    if (desktop) {
      info.desktop = desktop;
      // Only for a saved position that had to be given up; a first placement raises no notice.
      if (moved) info.notice = movedNotice;
      if (device.remembered) {
        m.registry_->updateScreen(key, [origin = originOf(*desktop)](ScreenSettings& s) { s.origin = origin; });
      }
    }
    // A start that goes live gives the key its full number of retries again.
    m.retries_.erase(key);
  }

  // Moves a live extended screen and calls done on each way out, whether the move worked or not.
  static Detached move(Self self, std::string key, ScreenOrigin origin, std::function<void()> done) {
    ScreenManager& m = *self;
    auto finish = [&done] {
      if (done) done();
    };
    auto it = m.infos_.find(key);
    if (it == m.infos_.end() || it->second.mode != ScreenMode::extend || !it->second.phase.isLive() ||
        !it->second.desktop) {
      finish();
      co_return;
    }
    const ScreenRect desktop = *it->second.desktop;
    const ScreenRect target = rectAt(origin, desktop.width, desktop.height);
    if (target == desktop) {
      finish();
      co_return;
    }
    // An overlap is turned down here without asking the backend, and only the notice changes.
    if (!ScreenGeometry::isFree(target, m.backend_->displayRects(key))) {
      it->second.notice = overlapNotice;
      m.notify();
      finish();
      co_return;
    }
    const std::uint64_t generation = m.generations_[key];
    Completion<std::optional<ScreenRect>> moving(
        [backend = m.backend_, key, origin](std::function<void(std::optional<ScreenRect>)> reply) {
          backend->move(key, origin, std::move(reply));
        });
    const std::optional<ScreenRect> result = co_await moving;
    // A screen stopped, restarted or failed meanwhile keeps what it has now.
    if (!m.current(key, generation) || !m.infos_[key].phase.isLive()) {
      finish();
      co_return;
    }
    // Looked up again, because the iterator from before the wait may no longer be valid.
    ScreenInfo& info = m.infos_[key];
    if (!result) {
      info.notice = refusedNotice;
    } else {
      info.desktop = *result;
      if (*result == target) {
        info.notice.reset();
      } else {
        info.notice = adjustedNotice(*result);
      }
      // Saves where the display really ended up, not where it was asked to go, so the next start
      // asks for that place.
      m.registry_->updateScreen(key, [o = originOf(*result)](ScreenSettings& s) { s.origin = o; });
    }
    m.notify();
    finish();
  }

  // Takes a broken stream down, publishes the failure and schedules a retry. The generation is the
  // one held when the failure was reported.
  static Detached streamFailed(Self self, std::string key, std::string message, std::uint64_t generation) {
    ScreenManager& m = *self;
    // Restarted before this ran: the new screen is not the one that failed.
    if (!m.current(key, generation)) co_return;
    auto stopping = stopOnBackend(self, key);
    co_await stopping;
    // The screen may also have been replaced during the stop, and the newer one must not be marked
    // as failed.
    if (!m.current(key, generation)) co_return;
    ScreenInfo& info = m.infos_[key];
    info.phase = ScreenPhase::failed(message);
    info.desktop.reset();
    m.failedKeys_.insert(key);
    m.notify();
    const int used = m.retries_.count(key) ? m.retries_[key] : 0;
    // Counts of 0, 1 and 2 each allow one more retry; at 3 the screen stays failed until something
    // else clears it.
    if (used > 2) co_return;
    m.retries_[key] = used + 1;
    m.scheduleRetry(key);
  }

  // Stops the screens held when it begins, one after another, and then clears the grace, departure
  // and failure marks. The shared core of stopAll and restartAll.
  static Task stopEvery(Self self) {
    ScreenManager& m = *self;
    // Tells a pass that is waiting to end without starting further devices.
    ++m.epoch_;
    // Every screen gets a new generation, so that results still on their way
    // for the old ones are dropped.
    std::vector<std::pair<std::string, std::uint64_t>> held;
    for (auto& [key, generation] : m.generations_) {
      generation = ++m.nextGeneration_;
      held.emplace_back(key, generation);
    }
    for (const auto& [key, generation] : held) {
      auto stopping = stopOnBackend(self, key);
      co_await stopping;
      // A screen made after this began is not among those to stop.
      if (m.current(key, generation) || !m.infos_.count(key)) {
        m.erase(key);
      }
    }
    m.graceUntil_.clear();
    m.immediate_.clear();
    m.failedKeys_.clear();
    m.notify();
  }

  // Leaves no block behind: the next reconcile starts the screens of online devices again.
  static Detached stopAll(Self self, std::function<void()> done) {
    Task step = stopEvery(self);
    co_await step;
    if (done) done();
  }

  // The reconcile is only requested here, so done runs before the new screens are live.
  static Detached restartAll(Self self, std::function<void()> done) {
    Task step = stopEvery(self);
    co_await step;
    self->retries_.clear();
    self->reconcile();
    if (done) done();
  }
};

// Used by logicalSize for a device that has reported no display. The result is dereferenced
// unchecked, so the constants must be ones that make accepts.
const ReportedDisplay ScreenManager::fallbackDisplay = *ReportedDisplay::make(2048, 1536, 2);

// Creates the manager inside a shared_ptr, which shared_from_this and weak_from_this depend on. An
// empty schedule becomes a delay on the main queue and an empty clock becomes uptimeClock.
std::shared_ptr<ScreenManager> ScreenManager::make(std::shared_ptr<DeviceRegistry> registry,
                                                   std::shared_ptr<ScreenBackend> backend,
                                                   OnlineDevices onlineDevices, double grace, Clock now,
                                                   Schedule schedule) {
  if (!schedule) {
    schedule = [](double seconds, std::function<void()> work) { mainQueue().after(seconds, std::move(work)); };
  }
  if (!now) now = uptimeClock;
  return std::make_shared<ScreenManager>(Token{}, std::move(registry), std::move(backend), std::move(onlineDevices),
                                         grace, std::move(now), std::move(schedule));
}

ScreenManager::ScreenManager(Token, std::shared_ptr<DeviceRegistry> registry, std::shared_ptr<ScreenBackend> backend,
                             OnlineDevices onlineDevices, double grace, Clock now, Schedule schedule)
    : registry_(std::move(registry)),
      backend_(std::move(backend)),
      onlineDevices_(std::move(onlineDevices)),
      now_(std::move(now)),
      schedule_(std::move(schedule)),
      grace_(grace) {}

std::string ScreenManager::adjustedNotice(const ScreenRect& rect) {
  return "系统把位置调整为 " + std::to_string(rect.x) + ", " + std::to_string(rect.y) + "。";
}

// Only asks for a pass; the caller returns before any screen changes. During a running loop the
// flag is enough. Calls made before the loop begins may queue several, and the first one to run
// takes the request while the others find nothing to do.
void ScreenManager::reconcile() {
  pending_ = true;
  if (running_) return;
  mainQueue().async([self = shared_from_this()] { Steps::loop(self); });
}

// A 32-bit FNV-1a hash of the key, so the same iPad gets the same serial on each start. Two keys
// can still share one.
std::uint32_t ScreenManager::serial(const std::string& key) {
  std::uint32_t hash = 0x811C9DC5u;
  for (unsigned char byte : key) {
    hash ^= byte;
    hash *= 16777619u;
  }
  // Keeps 28 bits and sets bit 29, so results lie between 0x20000000 and 0x2FFFFFFF and are never
  // zero.
  return (hash & 0x0FFFFFFFu) | 0x20000000u;
}

ScreenManager::Size ScreenManager::logicalSize(const std::optional<ReportedDisplay>& display,
                                               ScreenOrientation orientation) {
  const ReportedDisplay& d = display ? *display : fallbackDisplay;
  Size size{d.pointWidth(), d.pointHeight()};
  if (size.width < 960 || size.height < 540) {
    // The larger factor brings both sides up to the minimum and keeps the aspect ratio. For width
    // 1024 and height 768 the factors are 0.9375 and about 0.703, and the first gives 960 x 720.
    const double factor = std::max(960.0 / d.width, 540.0 / d.height);
    size = Size{static_cast<int>(std::round(factor * d.width)), static_cast<int>(std::round(factor * d.height))};
  }
  // Swapped last, so the minimum applies to the unturned size: 960 x 720 becomes 720 x 960.
  if (orientation == ScreenOrientation::portrait) std::swap(size.width, size.height);
  return size;
}

// A dropped connection gets the grace period; any other departure marks the key to be stopped by
// the next pass. If the device is still online then, the pass removes the mark.
void ScreenManager::deviceDeparted(const std::string& key, bool dropped) {
  if (!dropped) immediate_.insert(key);
  reconcile();
}

// Only the saved setting changes here. The next pass sees that it differs from the running screen
// and replaces that screen.
void ScreenManager::setMode(const std::string& key, ScreenMode mode) {
  if (registry_->updateScreen(key, [mode](ScreenSettings& s) { s.mode = mode; })) reconcile();
}

// Unlike the other setters, this ignores a key without a screen and saves nothing for it.
void ScreenManager::setOrientation(const std::string& key, ScreenOrientation orientation) {
  if (!infos_.count(key)) return;
  if (registry_->updateScreen(key, [orientation](ScreenSettings& s) { s.orientation = orientation; })) reconcile();
}

// A live screen takes the new quality without a restart.
void ScreenManager::setQuality(const std::string& key, ScreenQuality quality) {
  if (registry_->updateScreen(key, [quality](ScreenSettings& s) { s.quality = quality; })) reconcile();
}

// Lifts the block that keeps passes from starting a failed key. The retry count stays, so calls
// from the timer still use it up.
void ScreenManager::retry(const std::string& key) {
  failedKeys_.erase(key);
  if (auto it = infos_.find(key); it != infos_.end()) it->second.notice.reset();
  reconcile();
}

void ScreenManager::move(const std::string& key, ScreenOrigin origin, std::function<void()> done) {
  Steps::move(shared_from_this(), key, origin, std::move(done));
}

// The generation is read now, not when the queued work runs, so a screen restarted in between is
// not blamed for the old stream.
void ScreenManager::streamFailed(const std::string& key, const std::string& message) {
  if (!infos_.count(key)) return;
  mainQueue().async([self = shared_from_this(), key, message, generation = generations_[key]] {
    Steps::streamFailed(self, key, message, generation);
  });
}

// Takes over places changed outside the manager, such as by a desktop tool, and saves them so that
// the next start uses them.
void ScreenManager::systemLayoutChanged() {
  bool changed = false;
  for (auto& [key, info] : infos_) {
    if (info.mode != ScreenMode::extend || !info.phase.isLive()) continue;
    const std::optional<ScreenRect> bounds = backend_->bounds(key);
    // Without bounds the last known rectangle stays.
    if (!bounds || info.desktop == bounds) continue;
    info.desktop = bounds;
    registry_->updateScreen(key, [o = originOf(*bounds)](ScreenSettings& s) { s.origin = o; });
    changed = true;
  }
  if (changed) notify();
}

void ScreenManager::stopAll(std::function<void()> done) { Steps::stopAll(shared_from_this(), std::move(done)); }

void ScreenManager::restartAll(std::function<void()> done) {
  Steps::restartAll(shared_from_this(), std::move(done));
}

void ScreenManager::notify() {
  if (infos_ == lastNotified_) return;
  // Updated before the callback, so a call back into the manager from onChange does not report the
  // same state twice.
  lastNotified_ = infos_;
  if (onChange) onChange();
}

// Numbers come from one growing counter and are not reused, so a key that is erased and begun
// again never matches an older step's generation.
void ScreenManager::begin(const std::string& key, ScreenInfo info) {
  infos_[key] = std::move(info);
  generations_[key] = ++nextGeneration_;
}

// Leaves failedKeys_, retries_ and latestStart_ alone, because they have to outlast a single
// screen.
void ScreenManager::erase(const std::string& key) {
  infos_.erase(key);
  generations_.erase(key);
  graceUntil_.erase(key);
  immediate_.erase(key);
}

// True only while the key still has the very screen that a step began with; each step asks this
// after a wait, before it writes.
bool ScreenManager::current(const std::string& key, std::uint64_t generation) const {
  auto it = generations_.find(key);
  return it != generations_.end() && it->second == generation && infos_.count(key);
}

// The timer holds a weak pointer, so a pending delay neither keeps the manager alive nor reaches
// one that is gone.
void ScreenManager::scheduleReconcile(double delay) {
  schedule_(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->reconcile();
  });
}

void ScreenManager::scheduleRetry(const std::string& key) {
  schedule_(retryDelay, [weak = weak_from_this(), key] {
    if (auto self = weak.lock()) self->retry(key);
  });
}

}  // namespace mirava
