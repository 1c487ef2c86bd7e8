/*
 * Runs one capture pipeline per screen key and feeds its encoded frames into the frame link. An
 * extended start creates a virtual display, looks it up as a capture target and then runs a
 * pipeline on it; a mirror start looks up the main display directly. Both first stop what the key
 * had and take a new epoch, which their callbacks compare when an answer comes back, so a later
 * start or stop of the same key makes the earlier one end as superseded. Only pipelines whose
 * stream started are stored, and the remaining calls act on those.
 */
#include "screens/SystemScreenBackend.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "model/AppLanguage.h"
#include "native/NativeServer.h"
#include "platform/Trace.h"
#include "platform/dispatch/Queue.h"
#include "screens/DisplayCapability.h"
#include "screens/DisplaySystem.h"
#include "screens/ScreenGeometry.h"

namespace mirava {
namespace {

// The virtual-display layer names monitors with the product prefix itself.
std::string bareName(const std::string& name) {
  const std::string prefix = kVirtualDisplayNamePrefix;
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

std::string sizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

NativeFrameLink NativeFrameLink::to(const std::shared_ptr<NativeServer>& server) {
  return to<NativeServer>(server);
}

std::shared_ptr<SystemScreenBackend> SystemScreenBackend::make(const std::shared_ptr<NativeServer>& native) {
  return make(native, Options{});
}

std::shared_ptr<SystemScreenBackend> SystemScreenBackend::make(const std::shared_ptr<NativeServer>& native,
                                                               Options options) {
  return make(native, NativeFrameLink::to(native), std::move(options));
}

std::shared_ptr<SystemScreenBackend> SystemScreenBackend::make(std::shared_ptr<void> native, NativeFrameLink link) {
  return make(std::move(native), std::move(link), Options{});
}

std::shared_ptr<SystemScreenBackend> SystemScreenBackend::make(std::shared_ptr<void> native, NativeFrameLink link,
                                                               Options options) {
  // Built by make_shared because the callbacks hold the backend through weak_from_this(). For an
  // object no shared_ptr owns that pointer is empty, and every start would end as superseded.
  return std::make_shared<SystemScreenBackend>(Token{}, std::move(native), std::move(link), std::move(options));
}

SystemScreenBackend::SystemScreenBackend(Token, std::shared_ptr<void> native, NativeFrameLink link, Options options)
    : native_(std::move(native)), link_(std::move(link)), options_(std::move(options)) {}

// The pipelines are stopped before the members go. Each stop() also waits for the work already on
// that pipeline's queue.
SystemScreenBackend::~SystemScreenBackend() {
  for (auto& [key, pipeline] : pipelines_) {
    pipeline->onStop = nullptr;
    pipeline->stop();
  }
}

// The answer for a start that lost its key while waiting, so that its `done` still runs.
DisplayFailure SystemScreenBackend::supersededFailure() {
  return DisplayFailure{"Mirava", 1, L("The screen was replaced before it started.", "屏幕在启动前已被替换。")};
}

bool SystemScreenBackend::virtualDisplayAvailable() { return DisplayCapability::available(); }

std::vector<ScreenRect> SystemScreenBackend::displayRects(const std::optional<std::string>& excluding) {
  std::set<std::uint32_t> excluded;
  if (excluding) {
    // Leaves out the key's own virtual display, so a screen is not counted as an obstacle to
    // itself. A mirror holds no display and an unknown key has no pipeline; both exclude nothing.
    if (auto pipeline = find(*excluding); pipeline && pipeline->display()) excluded.insert(pipeline->display()->displayID);
  }
  return displaySystem().activeDisplayRects(excluded);
}

// Creates a pipeline wired to the link but neither started nor stored; run() does both. The frame,
// subscriber and congestion hooks copy the link's function and the key instead of reaching into
// the backend, because the pipeline calls the latter two on its own queue while pipelines_ belongs
// to the main thread.
std::shared_ptr<ScreenPipeline> SystemScreenBackend::makePipeline(const std::string& key) {
  auto pipeline = ScreenPipeline::make(key, options_.hooks, options_.tuning);
  pipeline->encoder().onFrame = [broadcast = link_.broadcast, key](const WireFrame& frame) {
    if (broadcast) broadcast(frame, key);
  };
  // Without a link function nobody counts as watching, so pictures are kept but not encoded as
  // they arrive.
  pipeline->hasSubscribers = [watched = link_.hasSubscribers, key] { return watched ? watched(key) : false; };
  pipeline->isCongested = [congested = link_.isCongested, key] { return congested ? congested(key) : false; };
  std::weak_ptr<SystemScreenBackend> weak = weak_from_this();
  // The pipeline owns this callback, so a strong pointer to itself would keep it alive forever.
  std::weak_ptr<ScreenPipeline> weakPipeline = pipeline;
  pipeline->onStop = [weak, weakPipeline, key](const std::string& message) {
    auto self = weak.lock();
    // Only the key's current pipeline reports.
    if (!self || self->find(key) != weakPipeline.lock()) return;
    if (self->onStreamFailure) self->onStreamFailure(key, message);
  };
  return pipeline;
}

std::shared_ptr<ScreenPipeline> SystemScreenBackend::find(const std::string& key) const {
  auto it = pipelines_.find(key);
  return it == pipelines_.end() ? nullptr : it->second;
}

void SystemScreenBackend::stopNow(const std::string& key) {
  // Raised even when no pipeline exists: a start may still be waiting for the display system, and
  // this is what makes its answer stale. The count must not be reset for a key, or an old start
  // could match again.
  ++epochs_[key];
  auto it = pipelines_.find(key);
  if (it == pipelines_.end()) return;
  // Taken out of the map before it is stopped, so find() no longer returns it while it shuts down.
  std::shared_ptr<ScreenPipeline> pipeline = std::move(it->second);
  pipelines_.erase(it);
  // Carried over so that totalFrames() keeps the pictures of pipelines that are gone.
  retiredFrames_ += pipeline->frameCount();
  pipeline->onStop = nullptr;  // its final stop is no failure
  pipeline->stop();
}

// Starts the pipeline and stores it under the key only on success. The key's slot must be empty,
// since overwriting a pipeline would skip its stop() and lose its frame count; stopNow() and the
// epoch check in the callers see to that. A stream that ends right after starting is still
// reported, because the pipeline posts onStop to the main queue and it runs after the pipeline is
// stored.
std::optional<std::string> SystemScreenBackend::run(const std::string& key,
                                                    const std::shared_ptr<ScreenPipeline>& pipeline,
                                                    std::optional<VDHandle> display, const CapturableDisplay& target,
                                                    int backingWidth, int backingHeight, int streamWidth,
                                                    int streamHeight, const FloatRect& source) {
  if (auto error = pipeline->start(std::move(display), target, backingWidth, backingHeight, streamWidth,
                                   streamHeight, source)) {
    // The error is returned to the caller, so it must not arrive a second time through onStop.
    pipeline->onStop = nullptr;
    pipeline->stop();  // releases a display made for it
    return error;
  }
  pipelines_[key] = pipeline;
  return std::nullopt;
}

void SystemScreenBackend::startExtended(const std::string& key, const std::string& name, std::uint32_t serial,
                                        int width, int height, ScreenOrigin origin, ScreenQuality quality,
                                        std::function<void(DisplayResult<ScreenRect>)> done) {
  stopNow(key);
  // On a fresh key stopNow() makes the epoch 1 and this line makes it 2. If a second start follows
  // before the display is ready, the epoch goes to 3 and then 4, and the first callback sees 4
  // instead of 2 and gives up.
  const std::uint64_t epoch = ++epochs_[key];
  std::weak_ptr<SystemScreenBackend> weak = weak_from_this();
  displaySystem().createExtended(
      bareName(name), serial, width, height, DisplayOrigin{origin.x, origin.y},
      [weak, key, epoch, width, height, quality, done](DisplayResult<VDHandle> created) mutable {
        // A failed creation is passed on as it is, superseded or not, as there is no handle to let
        // go.
        if (auto* failure = std::get_if<DisplayFailure>(&created)) return done(*failure);
        auto self = weak.lock();
        if (!self || self->epochs_[key] != epoch) return done(supersededFailure());  // the handle goes with it
        self->lookUp(key, epoch, std::get<VDHandle>(std::move(created)), width, height, quality, std::move(done));
      });
}

// Second half of an extended start. The callback carries the handle, so the display is held while
// the lookup runs, and the epoch is compared again because the key may have been stopped or
// restarted in that time.
void SystemScreenBackend::lookUp(const std::string& key, std::uint64_t epoch, VDHandle handle, int width, int height,
                                 ScreenQuality quality, std::function<void(DisplayResult<ScreenRect>)> done) {
  const std::uint32_t displayID = handle.displayID;
  std::weak_ptr<SystemScreenBackend> weak = weak_from_this();
  displaySystem().screen(
      displayID,
      [weak, key, epoch, handle, width, height, quality, done](DisplayResult<CapturableDisplay> found) mutable {
        auto self = weak.lock();
        if (!self || self->epochs_[key] != epoch) return done(supersededFailure());  // the handle goes with it
        if (auto* failure = std::get_if<DisplayFailure>(&found)) return done(*failure);
        const CapturableDisplay target = std::get<CapturableDisplay>(found);
        // The backing is what X holds and the capture reads: one pixel per
        // point. A stream never enlarges it.
        const auto stream = ScreenGeometry::streamSize(target.width, target.height, longEdge(quality));
        auto pipeline = self->makePipeline(key);
        // Read before the handle is moved into run(), as the trace and the final rectangle still
        // need it.
        const std::uint32_t id = handle.displayID;
        if (auto error = self->run(key, pipeline, std::move(handle), target, target.width, target.height,
                                   stream.width, stream.height, FloatRect{})) {
          return done(DisplayFailure{"Mirava", 1, *error});
        }
        trace("Mirava screen " + screenKeyPrefix(key) + ": display=" + std::to_string(id) + " " +
              sizeText(width, height) + " stream=" + sizeText(stream.width, stream.height));
        // Reports the rectangle the display system gives now, not the requested origin and size,
        // so the caller learns where the display really is.
        done(displaySystem().rect(id));
      },
      mainQueue());
}

namespace {

// Pixels per point of display `id` at `bounds`: more than 1 where the
// desktop lays out points and the monitor is scaled.
double pixelsPerPoint(std::uint32_t id, const ScreenRect& bounds) {
  // Longer side against longer side, so a swap of width and height between the two sources does no
  // harm: 3840 x 2160 pixels on 1080 x 1920 points still gives 3840 / 1920 = 2.
  const std::int64_t points = std::max(bounds.width, bounds.height);
  // Empty bounds would divide by zero below.
  if (points < 1) return 1;
  for (const DesktopDisplay& display : displaySystem().displays()) {
    if (display.id != id) continue;
    const int pixels = std::max(display.pixelWidth, display.pixelHeight);
    return std::max(1.0, static_cast<double>(pixels) / static_cast<double>(points));
  }
  // A display that is not listed counts as unscaled.
  return 1;
}

}  // namespace

void SystemScreenBackend::startMirror(const std::string& key, ScreenQuality quality, ScreenOrientation orientation,
                                      std::function<void(std::optional<DisplayFailure>)> done) {
  stopNow(key);
  const std::uint64_t epoch = ++epochs_[key];
  const std::uint32_t mainID = displaySystem().mainDisplayID();
  std::weak_ptr<SystemScreenBackend> weak = weak_from_this();
  displaySystem().screen(
      mainID,
      [weak, key, epoch, mainID, quality, orientation, done](DisplayResult<CapturableDisplay> found) {
        auto self = weak.lock();
        if (!self || self->epochs_[key] != epoch) return done(supersededFailure());
        if (auto* failure = std::get_if<DisplayFailure>(&found)) return done(*failure);
        const CapturableDisplay target = std::get<CapturableDisplay>(found);
        // Mirrored from the display's pixels: a HiDPI monitor in a layout of
        // points has more of them than points (X: one pixel per point).
        const ScreenRect bounds = displaySystem().rect(mainID);
        const double pixels = pixelsPerPoint(mainID, bounds);
        // 1920 x 1080 points at 2 pixels per point give a whole of 3840 x 2160.
        const FloatRect whole{0, 0, std::round(bounds.width * pixels), std::round(bounds.height * pixels)};
        const FloatRect region =
            ScreenGeometry::mirrorRegion(whole, orientation == ScreenOrientation::portrait);
        // The cast drops any fraction (810.5 becomes 810), and neither side goes below 2 pixels.
        const int pw = std::max(2, static_cast<int>(region.width));
        const int ph = std::max(2, static_cast<int>(region.height));
        const auto stream = ScreenGeometry::streamSize(pw, ph, longEdge(quality));
        // An empty source rectangle stands for the whole display, so a real one is passed only
        // when the region is a crop.
        const FloatRect source = region == whole ? FloatRect{} : region;
        auto pipeline = self->makePipeline(key);
        // With no display handle, move(), bounds() and displayIDs() pass over this pipeline, and
        // it accepts frames without comparing where they were grabbed.
        if (auto error = self->run(key, pipeline, std::nullopt, target, pw, ph, stream.width, stream.height, source)) {
          return done(DisplayFailure{"Mirava", 1, *error});
        }
        trace("Mirava screen " + screenKeyPrefix(key) +
              ": mirroring main display stream=" + sizeText(stream.width, stream.height));
        done(std::nullopt);
      },
      mainQueue());
}

void SystemScreenBackend::setQuality(const std::string& key, ScreenQuality quality, std::function<void()> done) {
  if (auto pipeline = find(key)) {
    // Computed from the backing size, not from the current stream size, so raising the quality
    // after lowering it brings the detail back.
    const auto stream =
        ScreenGeometry::streamSize(pipeline->backingWidth(), pipeline->backingHeight(), longEdge(quality));
    pipeline->updateStreamSize(stream.width, stream.height);
    // Re-encodes the picture already held, still in its old size; the new size begins with the
    // next grab.
    pipeline->resendKeyframe();
  }
  if (done) done();
}

// Stops before returning, so `done` runs inside this call, also for a key that has no pipeline.
void SystemScreenBackend::stop(const std::string& key, std::function<void()> done) {
  stopNow(key);
  if (done) done();
}

void SystemScreenBackend::requestKeyframe(const std::string& key) {
  if (auto pipeline = find(key)) pipeline->resendKeyframe();
}

void SystemScreenBackend::move(const std::string& key, ScreenOrigin origin,
                               std::function<void(std::optional<ScreenRect>)> done) {
  auto pipeline = find(key);
  // Mirrors and unknown keys are answered at once, inside the call. `done` is called unchecked
  // here and below, so it must be set.
  if (!pipeline || !pipeline->display()) return done(std::nullopt);
  const std::uint32_t id = pipeline->display()->displayID;
  std::weak_ptr<SystemScreenBackend> weak = weak_from_this();
  displaySystem().move(id, DisplayOrigin{origin.x, origin.y}, [weak, id, done = std::move(done)](bool moved) {
    // A display released meanwhile has no place to report.
    if (!moved || !weak.lock()) return done(std::nullopt);
    done(displaySystem().rect(id));
  });
}

// Empty for a mirror, an unknown key and a virtual display that is not active at the moment.
std::optional<ScreenRect> SystemScreenBackend::bounds(const std::string& key) {
  auto pipeline = find(key);
  if (!pipeline || !pipeline->display()) return std::nullopt;
  const std::uint32_t id = pipeline->display()->displayID;
  if (!displaySystem().isActive(id)) return std::nullopt;
  return displaySystem().follow(id);
}

std::set<std::uint32_t> SystemScreenBackend::displayIDs() const {
  std::set<std::uint32_t> ids;
  for (const auto& [key, pipeline] : pipelines_) {
    if (pipeline->display()) ids.insert(pipeline->display()->displayID);
  }
  return ids;
}

// Stopped and running pipelines together: 500 retired pictures and two screens at 20 and 30 give
// 550. A replaced screen therefore does not set the count back.
std::int64_t SystemScreenBackend::totalFrames() const {
  std::int64_t total = retiredFrames_;
  for (const auto& [key, pipeline] : pipelines_) total += pipeline->frameCount();
  return total;
}

std::optional<H264Encoder::Size> SystemScreenBackend::encodedSize(const std::string& key) const {
  auto pipeline = find(key);
  if (!pipeline) return std::nullopt;
  return pipeline->encoder().encodedSize();
}

// Without a key, each stored pipeline gets its own key frame; a key that has no pipeline is
// ignored.
void SystemScreenBackend::requestKeyframes(const std::optional<std::string>& key) {
  if (key) return requestKeyframe(*key);
  for (const auto& [k, pipeline] : pipelines_) pipeline->resendKeyframe();
}

// Only queues the work, so it returns before the encode. Nothing is encoded when congestion held
// no picture back.
void SystemScreenBackend::encodeLatestIfPending(const std::string& key) {
  if (auto pipeline = find(key)) pipeline->encodeLatestIfPending();
}

}  // namespace mirava
