/*
 * Presents a compositor's outputs as displays with numeric ids, and creates, places and captures
 * virtual ones through casts. stateRead() takes in each new state, posts the places that capture
 * threads read, then wakes the watchers and the pending waits. A creation passes through
 * createNext(), castReady(), claimNewOutput(), sized() and place(), and finishCreation() starts
 * the next one. lock_ guards the state and the id tables, which are read from any thread; methods
 * ending in Locked, and mainOrigin(), expect it to be held.
 */
#include "screens/systems/CompositorDisplaySystem.h"

#include <algorithm>
#include <climits>

#include "platform/Trace.h"
#include "screens/systems/PipeWireCaptureStream.h"

namespace mirava {

namespace {

using ExtendedDesktop::arrangementFailure;
using ExtendedDesktop::creationFailure;
using ExtendedDesktop::displayUnavailable;
using ExtendedDesktop::modeUnavailable;

// Seconds a new output may take to appear, and a move to show, before the
// step counts as failed.
constexpr double kSettleLimit = 5.0;
constexpr double kLookupPause = 0.2;
constexpr int kLookupAttempts = 12;

// Only the position of `origin` counts. With the main output at x 1920, an output at x 0 gets x
// -1920 and the main one gets 0.
ScreenRect relativeTo(const ScreenRect& area, const ScreenRect& origin) {
  return ScreenRect{area.x - origin.x, area.y - origin.y, area.width, area.height};
}

}  // namespace

CompositorDisplaySystem::CompositorDisplaySystem(double firstPictureLimit)
    : firstPictureLimit_(firstPictureLimit), waits_(std::make_shared<SettleWaits>(kSettleLimit)) {}

// --- reads, from any thread ---

std::vector<DesktopDisplay> CompositorDisplaySystem::displays() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<DesktopDisplay> result;
  if (!state_) return result;
  const ScreenRect origin = mainOrigin();
  for (const auto& output : state_->outputs) {
    DesktopDisplay display;
    // A read may hand out a new id here, so it changes ids_ and needs the lock for more than
    // looking at state_.
    display.id = idLocked(output.connector);
    display.name = output.name;
    display.ours = ours_.count(output.connector) > 0;
    display.pixelWidth = output.pixelWidth;
    display.pixelHeight = output.pixelHeight;
    display.scale = output.scale;
    // An output without an area is still listed, with the rectangle DesktopDisplay starts with.
    if (output.area) display.rect = relativeTo(*output.area, origin);
    result.push_back(std::move(display));
  }
  return result;
}

std::uint32_t CompositorDisplaySystem::mainDisplayID() {
  std::lock_guard<std::mutex> guard(lock_);
  const CompositorOutput* main = mainLocked();
  return main ? idLocked(main->connector) : 0;
}

std::vector<ScreenRect> CompositorDisplaySystem::activeDisplayRects(const std::set<std::uint32_t>& excluding) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!state_) return {};
  std::vector<std::pair<std::uint32_t, ScreenRect>> found;
  const ScreenRect origin = mainOrigin();
  for (const auto& output : state_->outputs) {
    // A mirror shows the area of the output it mirrors: one display.
    if (!output.area || !output.mirrors.empty()) continue;
    const std::uint32_t id = idLocked(output.connector);
    // The test uses the real id, before the main display's sort key becomes 0, so the main display
    // can be excluded too.
    if (excluding.count(id)) continue;
    // The main display first, then by id.
    found.push_back({output.primary ? 0 : id, relativeTo(*output.area, origin)});
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ScreenRect> rects;
  for (const auto& [order, rect] : found) rects.push_back(rect);
  return rects;
}

ScreenRect CompositorDisplaySystem::rect(std::uint32_t displayID) {
  std::lock_guard<std::mutex> guard(lock_);
  return rectLocked(displayID);
}

// The pointer leads into state_: it is good only while lock_ is held and must not be kept past the
// next state.
const CompositorOutput* CompositorDisplaySystem::mainLocked() const {
  if (!state_) return nullptr;
  for (const auto& output : state_->outputs)
    if (output.primary) return &output;
  return nullptr;
}

// Without a main output that has an area this is 0,0, and rectangles then stay in the compositor's
// own coordinates.
ScreenRect CompositorDisplaySystem::mainOrigin() const {
  const CompositorOutput* main = mainLocked();
  return main && main->area ? ScreenRect{main->area->x, main->area->y, 0, 0} : ScreenRect{};
}

// The entry stays when its output goes, so a connector that comes back gets the number it had
// before.
std::uint32_t CompositorDisplaySystem::idLocked(const std::string& connector) {
  auto [it, added] = ids_.try_emplace(connector, nextID_);
  if (added) ++nextID_;
  return it->second;
}

// ids_ is keyed by connector, so an id is found by walking it. Null covers both an unknown id and
// a known one whose output is not in the current state.
const CompositorOutput* CompositorDisplaySystem::outputLocked(std::uint32_t id) const {
  if (!state_) return nullptr;
  for (const auto& [connector, known] : ids_) {
    if (known != id) continue;
    for (const auto& output : state_->outputs)
      if (output.connector == connector) return &output;
  }
  return nullptr;
}

ScreenRect CompositorDisplaySystem::rectLocked(std::uint32_t id) const {
  const CompositorOutput* output = outputLocked(id);
  return output && output->area ? relativeTo(*output->area, mainOrigin()) : ScreenRect{};
}

// The function can outlive the system and then gives an empty rectangle, the same answer as for an
// output that is gone.
std::function<ScreenRect()> CompositorDisplaySystem::rectOf(std::uint32_t id) {
  std::weak_ptr<CompositorDisplaySystem> weak = weak_from_this();
  return [weak, id] {
    auto self = weak.lock();
    return self ? self->rect(id) : ScreenRect{};
  };
}

std::function<std::optional<pipewire::StreamPlace>()> CompositorDisplaySystem::placeOf(std::uint32_t id) {
  // The board, not the system: a capture thread never holds the system alive.
  return [places = places_, id]() -> std::optional<pipewire::StreamPlace> {
    std::lock_guard<std::mutex> guard(places->lock);
    auto found = places->byID.find(id);
    if (found == places->byID.end()) return std::nullopt;
    return found->second;
  };
}

// Runs with lock_ held and takes the board's lock inside it. Keep that order: the readers made by
// placeOf() take the board's lock alone, so they cannot deadlock with this. The map is built first
// and replaced whole, so places of outputs that went away disappear with the old one.
void CompositorDisplaySystem::postPlacesLocked() {
  std::map<std::uint32_t, pipewire::StreamPlace> byID;
  if (state_) {
    for (const auto& output : state_->outputs) {
      if (!output.area || output.area->width < 1 || output.area->height < 1) continue;
      auto known = ids_.find(output.connector);
      if (known == ids_.end()) continue;
      pipewire::StreamPlace place{output.area->x, output.area->y, 1};
      // Pixels per unit of the layout: 1 where the layout counts pixels, the
      // monitor's scale where it counts points.
      const int pixels = std::max(output.pixelWidth, output.pixelHeight);
      // Longer side against longer side keeps a rotated monitor right: 3840x2160 pixels shown as
      // 1080x1920 units gives 3840 / 1920 = 2. Comparing widths would give about 3.6.
      const std::int64_t units = std::max(output.area->width, output.area->height);
      if (pixels > 0) place.scale = static_cast<double>(pixels) / static_cast<double>(units);
      byID[known->second] = place;
    }
  }
  std::lock_guard<std::mutex> guard(places_->lock);
  places_->byID = std::move(byID);
}

// --- the compositor's state ---

void CompositorDisplaySystem::servicesChanged(bool up) {
  // Going down keeps the last state but makes the system unavailable; coming up asks for a fresh
  // state, since the old one may no longer hold.
  servicesUp_ = up;
  {
    std::lock_guard<std::mutex> guard(lock_);
    available_ = servicesUp_ && state_.has_value();
  }
  if (up) readState();
}

// ids_ is left alone, so displays keep their numbers once a state is read again. The places are
// emptied at once, and captures find none meanwhile.
void CompositorDisplaySystem::stateLost() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    state_.reset();
    available_ = false;
    postPlacesLocked();
  }
  watches_.notify();
}

// An empty `state` is a read that gave nothing: the previous state stays and watchers hear
// nothing, but the waits are still checked.
void CompositorDisplaySystem::stateRead(std::optional<CompositorState> state) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (state) {
      changed = !state_ || !(*state_ == *state);
      state_ = std::move(state);
      // Ids come before the places, because postPlacesLocked() skips an output that has none.
      for (const auto& output : state_->outputs) idLocked(output.connector);
      postPlacesLocked();
    }
    available_ = servicesUp_ && state_.has_value();
  }
  // Both calls stand outside the lock. The wait conditions call rect() and claimNewOutput(), which
  // take lock_ themselves, and a std::mutex must not be locked twice by one thread.
  if (changed) watches_.notify();
  waits_->check();
}

void CompositorDisplaySystem::await(std::function<bool()> ready, std::function<void(bool)> done) {
  if (waits_->await(std::move(ready), std::move(done))) readState();
}

// --- virtual displays ---

void CompositorDisplaySystem::createExtended(const std::string& name, std::uint32_t serial, int width, int height,
                                             DisplayOrigin origin, std::function<void(DisplayResult<VDHandle>)> done) {
  if (!available_) return done(creationFailure(1));
  creations_.push_back(Creation{name, serial, width, height, origin, std::move(done)});
  // Just the first entry starts here; finishCreation() starts those behind it. One at a time
  // matters, because an unnamed output is recognised by being new, and two created together could
  // not be told apart.
  if (creations_.size() == 1) createNext();
}

void CompositorDisplaySystem::createNext() {
  if (creations_.empty()) return;
  const Creation& creation = creations_.front();
  // The connectors present before the cast is asked for; claimNewOutput() compares against them.
  std::set<std::string> before;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_)
      for (const auto& output : state_->outputs) before.insert(output.connector);
  }
  std::weak_ptr<CompositorDisplaySystem> weak = weak_from_this();
  castVirtual(VirtualRequest{creation.name, creation.serial, creation.width, creation.height},
              [weak, before](std::unique_ptr<CastLease> cast) {
                if (auto self = weak.lock()) self->castReady(std::move(cast), before);
              });
}

// Popping destroys the front entry, so a caller's reference to creations_.front() is dead
// afterwards. Callers therefore return right after this call.
void CompositorDisplaySystem::finishCreation(DisplayResult<VDHandle> result) {
  Creation creation = std::move(creations_.front());
  creations_.pop_front();
  creation.done(std::move(result));
  createNext();
}

void CompositorDisplaySystem::castReady(std::unique_ptr<CastLease> cast, std::set<std::string> before) {
  const Creation& creation = creations_.front();
  if (!cast) return finishCreation(creationFailure(3));
  std::uint32_t id = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The id is reserved before the output exists, because the PipeWire stream and its rectangle
    // and place functions need it now. Until claimNewOutput() ties a connector to it, they find no
    // output.
    id = nextID_++;
  }
  Virtual display;
  display.cast = std::move(cast);
  const std::string named = display.cast->output();
  std::weak_ptr<CompositorDisplaySystem> weak = weak_from_this();
  // A closed cast leads to a new read, and the output's absence then shows in the state like that
  // of an unplugged monitor.
  display.cast->onClosed = [weak] {
    if (auto self = weak.lock()) self->readState();
  };
  if (castsOverPipeWire()) {
    display.stream = std::make_shared<PipeWireCaptureStream>(
        id, ExtendedDesktop::configuration(creation.width, creation.height),
        PipeWireSource{display.cast->node(), creation.width, creation.height, -1, pacesVirtualCasts()}, rectOf(id),
        placeOf(id));
    // Connected at once: a compositor may make the output only once a consumer
    // connects, at the size it asks.
    if (auto error = display.stream->open()) {
      trace("Mirava: the virtual display's PipeWire stream failed: " + *error);
      // `display` is still a local here and no keeper exists yet, so returning destroys the lease,
      // which ends the cast.
      display.stream->stop();
      return finishCreation(creationFailure(4));
    }
  }
  // Stored before the wait, since claimNewOutput() fills in the entry's connector and release()
  // looks the entry up by id.
  virtuals_[id] = std::move(display);
  // From here the keeper owns the virtual display. It travels through the callbacks into the
  // finished handle, and a step that fails just lets it go, which leads to release().
  auto keeper = std::make_shared<Keeper>();
  keeper->system = weak_from_this();
  keeper->id = id;
  // The condition also acts: when it finds the output it claims it, so its true answer means that
  // the id is already tied to the connector.
  await([weak, before, id, named] {
          auto self = weak.lock();
          return self && self->claimNewOutput(id, before, named);
        },
        [weak, id, keeper](bool appeared) mutable {
          auto self = weak.lock();
          if (!self) return;
          if (!appeared) return self->finishCreation(creationFailure(5));  // the keeper releases it
          self->sized(id, std::move(keeper));
        });
}

// Looks for the output that belongs to the running creation. Without a name it is one that was not
// in `before`; with a name it is that connector alone, at the requested size. If 1920x1080 was
// asked and the named output still shows 1280x720, the answer is false and the next state is
// tried.
bool CompositorDisplaySystem::claimNewOutput(std::uint32_t id, const std::set<std::string>& before,
                                             const std::string& named) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!state_) return false;
  for (const auto& output : state_->outputs) {
    if (ours_.count(output.connector) || !output.area) continue;
    if (named.empty() ? before.count(output.connector) > 0 : output.connector != named) continue;
    // An output named by the cast may have been there before: it is ours once it shows the size asked.
    if (!named.empty() && (output.area->width != creations_.front().width ||
                           output.area->height != creations_.front().height))
      continue;
    // stateRead() has already given the new connector an id of its own. This replaces it with the
    // reserved one, and the places are posted again so that they stand under that id.
    ids_[output.connector] = id;
    ours_.insert(output.connector);
    virtuals_[id].connector = output.connector;
    postPlacesLocked();
    return true;
  }
  return false;
}

void CompositorDisplaySystem::sized(std::uint32_t id, std::shared_ptr<Keeper> keeper) {
  const Creation& creation = creations_.front();
  // An unnamed output was claimed whatever its size, so the size is checked here. It is the size
  // in the layout that counts, not the pixels.
  const ScreenRect now = rect(id);
  if (now.width != creation.width || now.height != creation.height)
    return finishCreation(modeUnavailable(creation.width, creation.height));
  std::weak_ptr<CompositorDisplaySystem> weak = weak_from_this();
  place(id, creation.origin, true, [weak, id, keeper](bool placed) mutable {
    auto self = weak.lock();
    if (!self) return;
    if (!placed) return self->finishCreation(arrangementFailure());
    VDHandle handle;
    handle.displayID = id;
    // The handle now holds the keeper: the display lives until the last copy of this pointer is
    // dropped.
    handle.object = std::move(keeper);
    self->finishCreation(std::move(handle));
  });
}

CompositorDisplaySystem::Keeper::~Keeper() {
  // Copies the fields instead of capturing `this`, because the posted call runs after the keeper
  // is gone. The last reference may be dropped on another thread, while release() belongs on the
  // main queue.
  auto release = [owner = system, display = id] {
    if (auto self = owner.lock()) self->release(display);
  };
  if (mainQueue().isCurrent()) {
    release();
  } else {
    mainQueue().async(release);
  }
}

void CompositorDisplaySystem::release(std::uint32_t id) {
  auto it = virtuals_.find(id);
  if (it == virtuals_.end()) return;
  // The entry leaves the map before anything is stopped, so a second release of the same id finds
  // nothing and returns. A stream already handed out by stream() is no longer in the entry and is
  // not stopped here.
  Virtual display = std::move(it->second);
  virtuals_.erase(it);
  if (display.stream) display.stream->stop();
  if (display.cast) display.cast->stop();
  std::lock_guard<std::mutex> guard(lock_);
  ours_.erase(display.connector);
}

// Stops the stream and cast of each virtual display but leaves the entries in place; they go when
// their keepers call release().
void CompositorDisplaySystem::removeStale() {
  for (auto& [id, display] : virtuals_) {
    if (display.stream) display.stream->stop();
    if (display.cast) display.cast->stop();
  }
}

// --- placement ---

void CompositorDisplaySystem::move(std::uint32_t displayID, DisplayOrigin origin, std::function<void(bool)> done) {
  place(displayID, origin, true, std::move(done));
}

// Builds the complete arrangement with one output moved, in the compositor's coordinates. `origin`
// counts from the main output, so the main position is added first. The result is empty when the
// output is unknown, has no area, or would land too far out.
std::optional<std::vector<OutputPlace>> CompositorDisplaySystem::layoutWith(std::uint32_t id, DisplayOrigin origin) {
  std::lock_guard<std::mutex> guard(lock_);
  const CompositorOutput* target = outputLocked(id);
  if (!target || !target->area) return std::nullopt;
  // A mirror moves with the output it mirrors.
  const std::string& moved = target->mirrors.empty() ? target->connector : target->mirrors;
  const ScreenRect main = mainOrigin();
  const std::int64_t x = std::int64_t{origin.x} + main.x, y = std::int64_t{origin.y} + main.y;
  // The sum is made in 64 bits so it cannot overflow, and half the int range leaves room for the
  // shift below.
  if (x < INT_MIN / 2 || x > INT_MAX / 2 || y < INT_MIN / 2 || y > INT_MAX / 2) return std::nullopt;
  std::vector<OutputPlace> layout;
  for (const auto& output : state_->outputs) {
    if (!output.area || !output.mirrors.empty()) continue;
    if (output.connector == moved) {
      layout.push_back({output.connector, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
    } else {
      layout.push_back({output.connector, static_cast<std::int32_t>(output.area->x),
                        static_cast<std::int32_t>(output.area->y)});
    }
  }
  // Shifts the whole layout so that its smallest x and y become 0. With the main output at 0 and
  // the moved one at -1280, left is -1280: the moved one goes to 0 and the main one to 1280.
  std::int32_t left = INT_MAX, top = INT_MAX;
  for (const auto& place : layout) {
    left = std::min(left, place.x);
    top = std::min(top, place.y);
  }
  for (auto& place : layout) {
    place.x -= left;
    place.y -= top;
  }
  return layout;
}

// Success is reported once a read state shows the output at its new position; the compositor's
// acceptance alone is not enough. A layout that cannot be built fails at once.
void CompositorDisplaySystem::place(std::uint32_t id, DisplayOrigin origin, bool retry, std::function<void(bool)> done) {
  auto layout = layoutWith(id, origin);
  if (!layout) return done(false);
  std::weak_ptr<CompositorDisplaySystem> weak = weak_from_this();
  applyLayout(std::move(*layout), [weak, id, origin, retry, done](LayoutAnswer answer) mutable {
    auto self = weak.lock();
    if (!self) return done(false);
    if (answer != LayoutAnswer::Applied) {
      // Only a stale answer is worth another try. The second call passes false for `retry`, so a
      // layout is applied at most twice.
      if (!retry || answer != LayoutAnswer::Stale) return done(false);
      // A change of the arrangement may have come first: once more on the newest state.
      return self->await([] { return true; }, [weak, id, origin, done](bool) mutable {
        if (auto self = weak.lock()) return self->place(id, origin, false, std::move(done));
        done(false);
      });
    }
    self->await(
        [weak, id, origin] {
          auto self = weak.lock();
          if (!self) return false;
          // Measured from the main output again, so the shift in layoutWith() does not matter: 0
          // minus the main output's 1280 is the -1280 asked for.
          const ScreenRect now = self->rect(id);
          return now.x == origin.x && now.y == origin.y;
        },
        std::move(done));
  });
}

// --- capture ---

std::shared_ptr<Cancellable> CompositorDisplaySystem::screen(
    std::uint32_t displayID, std::function<void(DisplayResult<CapturableDisplay>)> completion, Queue& queue) {
  // The count lives in the lambda's own copy, which is why the lambda is mutable; it carries over
  // from one repeat to the next.
  int attempt = 0;
  std::weak_ptr<CompositorDisplaySystem> weak = weak_from_this();
  return ExtendedDesktop::repeatOnQueue(queue, kLookupPause, [=]() mutable {
    auto self = weak.lock();
    const ScreenRect found = self ? self->rect(displayID) : ScreenRect{};
    if (found.width > 0 && found.height > 0) {
      completion(CapturableDisplay{displayID, static_cast<int>(found.width), static_cast<int>(found.height)});
      return true;
    }
    // The thirteenth miss gives up, after twelve pauses of 0.2 seconds, about 2.4 seconds in all.
    // A system that is gone ends the lookup at once.
    if (!self || ++attempt > kLookupAttempts) {
      completion(DisplayFailure{"Mirava", 1, displayUnavailable()});
      return true;
    }
    return false;
  });
}

std::shared_ptr<CaptureStream> CompositorDisplaySystem::stream(const CapturableDisplay& display, int width, int height,
                                                               const FloatRect& sourceRect) {
  const StreamConfiguration configuration = ExtendedDesktop::configuration(width, height, sourceRect);
  const std::uint32_t id = display.displayID;
  // Moving the stream out means it can be taken once. A later call for the same display finds it
  // empty and goes on to a new cast of the output.
  if (auto it = virtuals_.find(id); it != virtuals_.end() && it->second.stream) {
    // The consumer that was connected when the output was made is its capture.
    std::shared_ptr<PipeWireCaptureStream> taken = std::move(it->second.stream);
    taken->updateConfiguration(configuration);
    return taken;
  }
  std::string connector;
  {
    // The connector is copied under the lock, because the output it comes from may be replaced by
    // the next state.
    std::lock_guard<std::mutex> guard(lock_);
    if (const CompositorOutput* known = outputLocked(id)) connector = known->connector;
  }
  if (connector.empty()) return nullptr;
  return captureOf(id, connector, configuration);
}

std::shared_ptr<CaptureStream> CompositorDisplaySystem::captureOf(std::uint32_t id, const std::string& connector,
                                                                  const StreamConfiguration& configuration) {
  std::weak_ptr<CompositorDisplaySystem> weak = weak_from_this();
  // Runs when the stream is started, not when it is made, so no cast is held for a capture that is
  // never started. A null lease makes the stream end as unavailable.
  auto start = [weak, connector](std::function<void(std::unique_ptr<CastLease>)> done) {
    auto self = weak.lock();
    if (!self) return done(nullptr);
    self->castOutput(connector, std::move(done));
  };
  return std::make_shared<CastCaptureStream>(id, configuration, start, rectOf(id), firstPictureLimit_, placeOf(id));
}

}  // namespace mirava
