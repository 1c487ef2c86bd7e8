/*
 * Answers questions about KWin's outputs from a stored snapshot, and creates, places, captures and
 * removes virtual outputs through a KWinClient. Each report from the client replaces the snapshot,
 * tells the watches when something changed, and rechecks the waits that creations and moves hang
 * on. A creation runs as a chain of callbacks: cast, PipeWire consumer, new output claimed, size
 * checked, place applied, handle handed out. Creations queue up and run one after another. The
 * snapshot and the ids are shared under lock_, while the creation queue and the virtual displays
 * belong to the main thread.
 */
#include "screens/KWinDisplaySystem.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/Trace.h"
#include "platform/kwin/KWinClient.h"
#include "screens/CastCaptureStream.h"
#include "screens/NoticeWatch.h"
#include "screens/SettleWaits.h"
#include "screens/PipeWireCaptureStream.h"

namespace mirava {

namespace {

using ExtendedDesktop::arrangementFailure;
using ExtendedDesktop::creationFailure;
using ExtendedDesktop::displayUnavailable;
using ExtendedDesktop::modeUnavailable;
using kwin::OutputState;

// Seconds a new output may take to appear, and a move to show, before the
// step counts as failed.
constexpr double kSettleLimit = 5.0;
constexpr double kLookupPause = 0.2;
// Twelve misses only lead to another try; the thirteenth ends the lookup with a failure.
constexpr int kLookupAttempts = 12;

// Turns KWin's layout coordinates into ones relative to the main display; only x and y of `origin`
// count. With the main output at x = 1920, an output at x = 0 comes out at -1920 and the main one
// at 0.
ScreenRect rectOfArea(const kwin::OutputArea& area, const ScreenRect& origin) {
  return ScreenRect{area.x - origin.x, area.y - origin.y, area.width, area.height};
}

// A cast of KWin's held for a capture stream.
class KWinLease final : public CastLease {
 public:
  // `cast` must not be null, since its handler is set right here. The handler looks up the lease's
  // own onClosed only when the cast closes, so the holder can set that after construction.
  explicit KWinLease(std::unique_ptr<kwin::Cast> cast) : cast_(std::move(cast)) {
    cast_->onClosed = [this] {
      if (onClosed) onClosed();
    };
  }
  std::uint32_t node() const override { return cast_->nodeId(); }
  void stop() override { cast_->stop(); }

 private:
  std::unique_ptr<kwin::Cast> cast_;
};

class KWinDisplaySystem final : public DisplaySystem, public std::enable_shared_from_this<KWinDisplaySystem> {
 public:
  KWinDisplaySystem() : client_(std::make_unique<kwin::KWinClient>(mainQueue())) {}

  // Must run once a shared_ptr owns the object: in the constructor weak_from_this() would still be
  // empty and the handlers would never find their system. The handlers hold it weakly because the
  // system owns the client, and a strong pointer would keep both alive for good.
  void begin() {
    std::weak_ptr<KWinDisplaySystem> weak = weak_from_this();
    client_->onOutputs = [weak](const OutputState& state) {
      if (auto self = weak.lock()) self->read(state);
    };
    client_->onAvailability = [weak](kwin::Availability now) {
      if (auto self = weak.lock()) self->availabilityChanged(now);
    };
  }

  std::string name() const override { return "kwin"; }
  bool virtualDisplayAvailable() override { return available_; }
  bool captureAccess() override { return available_; }
  // Non-empty only when KWin is connected but withholds its screen casts; without a connection the
  // desktop entry is not what is missing.
  std::string missingDesktopEntry() override { return notGranted_ ? kwinDesktopEntryName() : std::string{}; }

  std::vector<DesktopDisplay> displays() override {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<DesktopDisplay> result;
    const ScreenRect origin = mainOrigin();
    for (const auto& output : state_.outputs) {
      DesktopDisplay display;
      display.id = idLocked(output.name);
      display.name = output.model.empty() ? output.name : output.model;
      display.ours = ours_.count(output.name) > 0;
      display.pixelWidth = output.pixelWidth;
      display.pixelHeight = output.pixelHeight;
      display.scale = output.scale;
      // An output without an area is still listed, with its rectangle left at the default.
      if (auto area = kwin::areaOf(output)) display.rect = rectOfArea(*area, origin);
      result.push_back(std::move(display));
    }
    return result;
  }

  // Returns 0 when there is no primary output; ids start at 1, so 0 never names a display.
  std::uint32_t mainDisplayID() override {
    std::lock_guard<std::mutex> guard(lock_);
    const kwin::Output* main = state_.primary();
    return main ? idLocked(main->name) : 0;
  }

  std::vector<ScreenRect> activeDisplayRects(const std::set<std::uint32_t>& excluding) override {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::pair<std::uint32_t, ScreenRect>> found;
    const kwin::Output* main = state_.primary();
    const ScreenRect origin = mainOrigin();
    for (const auto& output : state_.outputs) {
      auto area = kwin::areaOf(output);
      if (!area) continue;
      const std::uint32_t id = idLocked(output.name);
      if (excluding.count(id)) continue;
      // The main display first, then by id.
      found.push_back({&output == main ? 0 : id, rectOfArea(*area, origin)});
    }
    // Ids start at 1, so the main display's key 0 sorts before them. With main as id 3 beside ids
    // 1 and 2, the keys are 0, 1, 2 and the order is 3, 1, 2.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ScreenRect> rects;
    for (const auto& [order, rect] : found) rects.push_back(rect);
    return rects;
  }

  ScreenRect rect(std::uint32_t displayID) override {
    std::lock_guard<std::mutex> guard(lock_);
    return rectLocked(displayID);
  }
  // KWin's outputs are where a desktop tool put them already.
  ScreenRect follow(std::uint32_t displayID) override { return rect(displayID); }
  // A display that is unknown, gone or without an area yields an empty rectangle, so its width
  // tells whether it is active.
  bool isActive(std::uint32_t displayID) override { return rect(displayID).width > 0; }

  void createExtended(const std::string& name, std::uint32_t serial, int width, int height, DisplayOrigin origin,
                      std::function<void(DisplayResult<VDHandle>)> done) override {
    if (!available_) return done(creationFailure(1));
    creations_.push_back(Creation{name, serial, width, height, origin, std::move(done)});
    // A request stays at the front until it is finished, so a size of 1 means that nothing was
    // running and this one must be started here. Otherwise finishCreation() gets to it.
    if (creations_.size() == 1) createNext();
  }

  void move(std::uint32_t displayID, DisplayOrigin origin, std::function<void(bool)> done) override {
    place(displayID, origin, std::move(done));
  }

  std::shared_ptr<Cancellable> screen(std::uint32_t displayID,
                                      std::function<void(DisplayResult<CapturableDisplay>)> completion,
                                      Queue& queue) override {
    // The mutable callback keeps its own copy of this counter from one run to the next. Returning
    // true ends the repetition, false asks for another run.
    int attempt = 0;
    std::weak_ptr<KWinDisplaySystem> weak = weak_from_this();
    return ExtendedDesktop::repeatOnQueue(queue, kLookupPause, [=]() mutable {
      auto self = weak.lock();
      const ScreenRect found = self ? self->rect(displayID) : ScreenRect{};
      if (found.width > 0 && found.height > 0) {
        completion(CapturableDisplay{displayID, static_cast<int>(found.width), static_cast<int>(found.height)});
        return true;
      }
      // A system that is gone fails the lookup at once, without using up the attempts.
      if (!self || ++attempt > kLookupAttempts) {
        completion(DisplayFailure{"Mirava", 1, displayUnavailable()});
        return true;
      }
      return false;
    });
  }

  // A virtual display's first capture takes over the consumer opened at creation. Moving it out
  // leaves the entry's stream empty, so a later call for the same display goes on to a cast of its
  // output. Returns null when the id has no present output.
  std::shared_ptr<CaptureStream> stream(const CapturableDisplay& display, int width, int height,
                                        const FloatRect& sourceRect) override {
    const StreamConfiguration configuration = ExtendedDesktop::configuration(width, height, sourceRect);
    const std::uint32_t id = display.displayID;
    if (auto it = virtuals_.find(id); it != virtuals_.end() && it->second.stream) {
      // The consumer that was connected when the output was made is its capture.
      std::shared_ptr<PipeWireCaptureStream> taken = std::move(it->second.stream);
      taken->updateConfiguration(configuration);
      return taken;
    }
    std::string output;
    {
      // The name is copied under the lock, because the start function below runs later and needs
      // it without the tables.
      std::lock_guard<std::mutex> guard(lock_);
      if (const std::string* known = nameLocked(id)) output = *known;
    }
    if (output.empty()) return nullptr;
    std::weak_ptr<KWinDisplaySystem> weak = weak_from_this();
    auto start = [weak, output](std::function<void(std::unique_ptr<CastLease>)> done) {
      auto self = weak.lock();
      // A null lease is how a failed start is reported, both here and when KWin refuses the cast.
      if (!self) return done(nullptr);
      self->client_->streamOutput(output, kwin::Pointer::Embedded,
                                  [done](kwin::Result<std::unique_ptr<kwin::Cast>> cast) {
                                    if (!cast) {
                                      trace("Mirava: KWin's cast of an output failed: " + cast.failure().message);
                                      return done(nullptr);
                                    }
                                    done(std::make_unique<KWinLease>(cast.take()));
                                  });
    };
    return std::make_shared<CastCaptureStream>(id, configuration, start, rectOf(id));
  }

  // KWin removes a cast's output when its client's connection closes, so
  // nothing of an ended run stays; at exit every cast of this one ends.
  void removeStale() override {
    // The entries stay in virtuals_, so a handle that goes afterwards still finds its display in
    // release().
    for (auto& [id, display] : virtuals_) {
      if (display.stream) display.stream->stop();
      if (display.cast) display.cast->stop();
    }
  }

  std::unique_ptr<DisplayWatch> watch(Queue& queue) override { return watches_.make(queue); }

 private:
  // One createExtended() request. The front of creations_ is the one in progress; references to it
  // stay valid while more are appended, since push_back on a deque moves no element, and end when
  // finishCreation() pops it.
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
    std::unique_ptr<kwin::Cast> cast;
    // The consumer connected at creation, until a capture takes it.
    std::shared_ptr<PipeWireCaptureStream> stream;
    // Empty until claimNewOutput() binds an output; release() uses it to take the name out of
    // ours_.
    std::string output;
  };

  // What a VDHandle holds: the display goes when the last copy does.
  struct Keeper {
    // Weak, so that a handle someone still holds does not keep the whole system alive.
    std::weak_ptr<KWinDisplaySystem> system;
    std::uint32_t id = 0;
    ~Keeper() {
      // Captures copies instead of `this`, because the keeper is gone by the time a queued release
      // runs.
      auto release = [owner = system, display = id] {
        if (auto self = owner.lock()) self->release(display);
      };
      // The last copy of a handle may go on any thread, but virtuals_ belongs to the main one, so
      // elsewhere the release is queued there.
      if (mainQueue().isCurrent()) {
        release();
      } else {
        mainQueue().async(release);
      }
    }
  };

  // --- state (lock_ held) ---

  ScreenRect mainOrigin() const {
    const kwin::Output* main = state_.primary();
    return main ? ScreenRect{main->x, main->y, 0, 0} : ScreenRect{};
  }

  // Gives each output name a lasting id; the counter moves only when the name is new. If "A" gets
  // 1 and "B" gets 2, asking for "A" again returns 1 and the next new name gets 3. Names are not
  // removed when an output goes, so one that returns under the same name keeps its id.
  std::uint32_t idLocked(const std::string& output) {
    auto [it, added] = ids_.try_emplace(output, nextID_);
    if (added) ++nextID_;
    return it->second;
  }

  const std::string* nameLocked(std::uint32_t id) const {
    for (const auto& [output, known] : ids_)
      if (known == id && state_.find(output)) return &output;
    return nullptr;
  }

  // Each step passes a miss on to the next, so id 0, an absent output and one without an area all
  // end as an empty rectangle.
  ScreenRect rectLocked(std::uint32_t id) const {
    const std::string* name = id ? nameLocked(id) : nullptr;
    const kwin::Output* output = name ? state_.find(*name) : nullptr;
    auto area = output ? kwin::areaOf(*output) : std::nullopt;
    return area ? rectOfArea(*area, mainOrigin()) : ScreenRect{};
  }

  // A live view of the display's place for capture streams. Each call takes lock_, which is not
  // recursive, so it must not be made with the lock held.
  std::function<ScreenRect()> rectOf(std::uint32_t id) {
    std::weak_ptr<KWinDisplaySystem> weak = weak_from_this();
    return [weak, id] {
      auto self = weak.lock();
      return self ? self->rect(id) : ScreenRect{};
    };
  }

  // --- KWin's outputs, as it tells them ---

  void availabilityChanged(kwin::Availability now) {
    available_ = now.all();
    // Connected but without screen casts means that KWin is withholding them, which is a different
    // case from KWin not answering at all.
    notGranted_ = now.connected && !now.screencast;
    if (notGranted_)
      trace("Mirava: KWin does not offer its screen casts to this program; the desktop entry " + kwinDesktopEntryName() +
            " must name this executable and list " + kwinWaylandInterfaces());
    trace(std::string("Mirava: KWin's screen casts ") + (available_ ? "answer" : "do not answer"));
  }

  void read(const OutputState& state) {
    bool changed = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      changed = !(state_ == state);
      state_ = state;
      for (const auto& output : state_.outputs) idLocked(output.name);
    }
    // Both calls come after the lock is released: the waits' conditions go through rect() and
    // claimNewOutput(), which take lock_ themselves and would deadlock under it.
    if (changed) watches_.notify();
    waits_->check();
  }

  // `done(true)` once the outputs satisfy `ready`, `done(false)` after the limit.
  void await(std::function<bool()> ready, std::function<void(bool)> done) {
    waits_->await(std::move(ready), std::move(done));
  }

  // --- virtual displays, made one at a time so that each new output is known ---

  void createNext() {
    if (creations_.empty()) return;
    const Creation& creation = creations_.front();
    // Taken when this creation starts rather than when it was queued, so outputs that appeared
    // during earlier creations already count as old.
    std::set<std::string> before;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (const auto& output : state_.outputs) before.insert(output.name);
    }
    std::weak_ptr<KWinDisplaySystem> weak = weak_from_this();
    client_->streamVirtualOutput(outputName(creation), creation.width, creation.height, 1.0, kwin::Pointer::Embedded,
                                 [weak, before](kwin::Result<std::unique_ptr<kwin::Cast>> cast) {
                                   if (auto self = weak.lock()) self->castReady(std::move(cast), before);
                                 });
  }

  // The output's name as Plasma's display settings show it.
  static std::string outputName(const Creation& creation) {
    return "Mirava-" + std::to_string(creation.serial);
  }

  // Ends the creation in progress and starts the next. Callers' references to the front entry
  // dangle after the pop, so the result must be built beforehand and nothing read from the entry
  // afterwards.
  void finishCreation(DisplayResult<VDHandle> result) {
    Creation creation = std::move(creations_.front());
    creations_.pop_front();
    creation.done(std::move(result));
    createNext();
  }

  void castReady(kwin::Result<std::unique_ptr<kwin::Cast>> cast, std::set<std::string> before) {
    const Creation& creation = creations_.front();
    if (!cast) {
      trace("Mirava: KWin's virtual output cast failed: " + cast.failure().message);
      return finishCreation(creationFailure(3));
    }
    std::uint32_t id = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The display gets its id before its output is known, from the same counter as all others.
      // Until claimNewOutput() binds a name to it, its rectangle is empty.
      id = nextID_++;
    }
    Virtual display;
    display.cast = cast.take();
    display.stream = std::make_shared<PipeWireCaptureStream>(
        id, ExtendedDesktop::configuration(creation.width, creation.height),
        PipeWireSource{display.cast->nodeId(), creation.width, creation.height, -1}, rectOf(id));
    // Connected at once, as for mutter, so that a compositor that makes the
    // output only for a consumer makes it now.
    if (auto error = display.stream->open()) {
      trace("Mirava: the virtual display's PipeWire stream failed: " + *error);
      display.stream->stop();
      return finishCreation(creationFailure(4));
    }
    // Stored before the wait begins, since claimNewOutput() writes the output's name into this
    // entry and release() looks it up.
    virtuals_[id] = std::move(display);
    // From here on the keeper decides how long the display lives: a failing step only has to let
    // its copy go, and the last one releases the display.
    auto keeper = std::make_shared<Keeper>();
    keeper->system = weak_from_this();
    keeper->id = id;
    std::weak_ptr<KWinDisplaySystem> weak = weak_from_this();
    // The condition does more than test: when it returns true, the new output is already bound to
    // the id.
    await([weak, before, id] {
            auto self = weak.lock();
            return self && self->claimNewOutput(id, before);
          },
          [weak, id, keeper](bool appeared) mutable {
            auto self = weak.lock();
            if (!self) return;
            if (!appeared) return self->finishCreation(creationFailure(5));  // the keeper releases it
            self->sized(id, std::move(keeper));
          });
  }

  // Binds the first output that appeared since `before` to display `id`.
  bool claimNewOutput(std::uint32_t id, const std::set<std::string>& before) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& output : state_.outputs) {
      if (before.count(output.name) || ours_.count(output.name) || !kwin::areaOf(output)) continue;
      // Replaces the id that read() gave the output when it was first reported. If the cast took
      // id 2 and the report then gave the new name 3, the name now maps to 2 and 3 is not handed
      // out again.
      ids_[output.name] = id;
      ours_.insert(output.name);
      virtuals_[id].output = output.name;
      return true;
    }
    return false;
  }

  // Accepts the display only if it shows exactly the requested size: 1920 by 1080 asked for and
  // 1280 by 720 shown fails the creation. Returning early drops this keeper, which releases the
  // display.
  void sized(std::uint32_t id, std::shared_ptr<Keeper> keeper) {
    const Creation& creation = creations_.front();
    const ScreenRect now = rect(id);
    if (now.width != creation.width || now.height != creation.height)
      return finishCreation(modeUnavailable(creation.width, creation.height));
    std::weak_ptr<KWinDisplaySystem> weak = weak_from_this();
    place(id, creation.origin, [weak, id, keeper](bool placed) mutable {
      auto self = weak.lock();
      if (!self) return;
      if (!placed) return self->finishCreation(arrangementFailure());
      VDHandle handle;
      handle.displayID = id;
      // The callback's share of the display passes to the handle, so the display now lasts as long
      // as the handle's copies.
      handle.object = std::move(keeper);
      self->finishCreation(std::move(handle));
    });
  }

  // Main thread only. A second call for the same id finds no entry and does nothing.
  void release(std::uint32_t id) {
    auto it = virtuals_.find(id);
    if (it == virtuals_.end()) return;
    // Taken out of the table before anything is stopped, so whatever runs during the stops no
    // longer finds the display there. The consumer stops before the cast that feeds it.
    Virtual display = std::move(it->second);
    virtuals_.erase(it);
    if (display.stream) display.stream->stop();
    if (display.cast) display.cast->stop();
    // Locked only after the stops, so that rectangles can still be read while they run.
    std::lock_guard<std::mutex> guard(lock_);
    ours_.erase(display.output);
  }

  // KWin's outputs with the display at `origin` (global space): every other
  // output keeps its place relative to the main one, and all of them shift
  // together where the new place lies left of or above them, so that the
  // layout starts at (0, 0). Empty when there is no such display or the
  // place lies beyond any layout.
  std::optional<std::vector<kwin::Placement>> layoutWith(std::uint32_t id, DisplayOrigin origin) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::string* name = nameLocked(id);
    if (!name) return std::nullopt;
    const ScreenRect main = mainOrigin();
    // `origin` is relative to the main display, so the main output's position is added to get
    // KWin's coordinates. The sum is made in 64 bits because two large 32-bit values could
    // overflow.
    const std::int64_t x = std::int64_t{origin.x} + main.x, y = std::int64_t{origin.y} + main.y;
    // Half the int range leaves room for the subtraction below: two coordinates within these
    // bounds differ by at most 1073741823 + 1073741824 = 2147483647, which still fits.
    if (x < INT_MIN / 2 || x > INT_MAX / 2 || y < INT_MIN / 2 || y > INT_MAX / 2) return std::nullopt;
    std::vector<kwin::Placement> layout;
    for (const auto& output : state_.outputs) {
      if (!kwin::areaOf(output)) continue;
      if (output.name == *name) {
        layout.push_back({output.name, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
      } else {
        layout.push_back({output.name, output.x, output.y});
      }
    }
    // With the main output at (0, 0) and the display wanted at (-1920, 0), left is -1920 and top
    // is 0, so the display lands at (0, 0) and the main output at (1920, 0).
    std::int32_t left = INT_MAX, top = INT_MAX;
    for (const auto& placement : layout) {
      left = std::min(left, placement.x);
      top = std::min(top, placement.y);
    }
    for (auto& placement : layout) {
      placement.x -= left;
      placement.y -= top;
    }
    return layout;
  }

  // Reports true only once KWin's outputs show the display at `origin`; that KWin accepted the
  // request is not enough. A layout that cannot be built fails at once, before anything is sent.
  void place(std::uint32_t id, DisplayOrigin origin, std::function<void(bool)> done) {
    auto layout = layoutWith(id, origin);
    if (!layout) return done(false);
    std::weak_ptr<KWinDisplaySystem> weak = weak_from_this();
    client_->applyPlacement(std::move(*layout), [weak, id, origin, done](std::optional<kwin::Failure> failure) mutable {
      auto self = weak.lock();
      if (!self) return done(false);
      if (failure) {
        trace("Mirava: KWin refused the arrangement: " + failure->message);
        return done(false);
      }
      self->await(
          [weak, id, origin] {
            auto self = weak.lock();
            if (!self) return false;
            const ScreenRect now = self->rect(id);
            // Both sides are relative to the main display, so the common shift cancels out. In the
            // example of layoutWith(), 0 - 1920 gives the requested -1920.
            return now.x == origin.x && now.y == origin.y;
          },
          std::move(done));
    });
  }

  // Declared first and so destroyed last: the casts in virtuals_ go before the client they came
  // from.
  std::unique_ptr<kwin::KWinClient> client_;
  // Atomic because these two flags are read without lock_.
  std::atomic<bool> available_{false};
  std::atomic<bool> notGranted_{false};

  mutable std::mutex lock_;  // guards state_, ids_, nextID_, ours_
  OutputState state_;
  std::map<std::string, std::uint32_t> ids_;
  std::uint32_t nextID_ = 1;
  // Names of the outputs bound to our virtual displays, from claimNewOutput() until release().
  std::set<std::string> ours_;

  // Main thread only.
  std::shared_ptr<SettleWaits> waits_ = std::make_shared<SettleWaits>(kSettleLimit);
  NoticeWatches watches_;
  std::deque<Creation> creations_;
  std::map<std::uint32_t, Virtual> virtuals_;
};

}  // namespace

std::string kwinDesktopEntryName() { return "mirava.desktop"; }

// The interfaces the desktop entry has to list for KWin to offer them, separated by commas.
std::string kwinWaylandInterfaces() {
  return "zkde_screencast_unstable_v1,kde_output_management_v2,kde_output_device_v2";
}

std::shared_ptr<DisplaySystem> makeKWinDisplaySystem() {
  auto system = std::make_shared<KWinDisplaySystem>();
  system->begin();
  return system;
}

}  // namespace mirava
