/*
 * Reconciles the wanted capture target with the one stream that runs, restarting from the newest
 * request whenever it changed midway. A new request queues a pass on the main queue; the pass
 * stops the old stream, checks the display and looks it up, and the answer sizes and starts the
 * next stream. task_ stays set from the queued pass until success, failure or no target ends it,
 * so passes never overlap. Each pass carries the revision_ it began with, and a mismatch later
 * sends it back to the start. Complete pictures go from the stream through the encoder into the
 * store, tagged with a generation.
 */
#include "browser/BrowserCapture.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <ostream>

#include "browser/JpegEncoder.h"
#include "model/AppLanguage.h"
#include "platform/dispatch/SerialQueue.h"
#include "screens/DisplaySystem.h"

namespace mirava {

PixelSize pixels(StreamResolution resolution) {
  const int raw = static_cast<int>(resolution);
  return {1024 + 512 * raw, 768 + 384 * raw};
}

std::optional<StreamResolution> streamResolutionFromRaw(int raw) {
  if (raw < 0 || raw > 2) return std::nullopt;
  return static_cast<StreamResolution>(raw);
}

// The smaller of the two ratios wins, so neither side exceeds the box: 1920 x 1080 in 1536 x 1152
// gives min(0.8, 1.07) = 0.8, hence 1536 x 864. A display side below 1 yields 0 x 0, which
// displayFound treats as unavailable.
PixelSize fitToBox(int displayWidth, int displayHeight, PixelSize box) {
  if (displayWidth < 1 || displayHeight < 1) return {};
  const double scale = std::min(static_cast<double>(box.width) / displayWidth,
                                static_cast<double>(box.height) / displayHeight);
  auto side = [scale](int length) { return std::max(1L, std::lround(scale * length)); };
  return {static_cast<int>(side(displayWidth)), static_cast<int>(side(displayHeight))};
}

std::ostream& operator<<(std::ostream& out, const BrowserCapture::Target& target) {
  return out << "{visit " << target.visit << ", anchor " << target.anchor << ", resolution "
             << static_cast<int>(target.resolution) << "}";
}

// The stream's receiver: turns complete pictures into JPEGs for one
// generation of the store. Runs on the capture queue only.
class BrowserCapture::Frames {
 public:
  Frames(std::shared_ptr<FrameStore> store, std::int64_t generation)
      : store_(std::move(store)), generation_(generation) {}

  void receive(const CapturedFrame& frame) {
    if (frame.status != FrameStatus::complete || frame.picture.empty()) return;
    if (auto jpeg = encoder_.encode(frame.picture)) store_->update(std::move(jpeg), generation_);
  }

 private:
  std::shared_ptr<FrameStore> store_;
  std::int64_t generation_;
  JpegEncoder encoder_;
};

BrowserCapture::Desktop BrowserCapture::systemDesktop() {
  Desktop desktop;
  desktop.preflight = [] { return displaySystem().captureAccess(); };
  desktop.isActive = [](std::uint32_t displayID) { return displaySystem().isActive(displayID); };
  desktop.screen = [](std::uint32_t displayID, std::function<void(DisplayResult<CapturableDisplay>)> completion,
                      Queue& queue) { return displaySystem().screen(displayID, std::move(completion), queue); };
  desktop.stream = [](const CapturableDisplay& display, int width, int height) {
    return displaySystem().stream(display, width, height, FloatRect{});
  };
  desktop.uptime = uptimeClock;
  return desktop;
}

BrowserCapture::BrowserCapture(std::shared_ptr<FrameStore> store) : BrowserCapture(std::move(store), systemDesktop()) {}

BrowserCapture::BrowserCapture(std::shared_ptr<FrameStore> store, Desktop desktop)
    : store_(std::move(store)),
      queue_(std::make_shared<SerialQueue>("Mirava.browser.capture")),
      desktop_(std::move(desktop)),
      self_(std::make_shared<BrowserCapture*>(this)) {
  // select() and failed() call the clock unchecked, and calling an empty std::function throws.
  if (!desktop_.uptime) desktop_.uptime = uptimeClock;
}

BrowserCapture::~BrowserCapture() {
  // Goes first, so that main-queue hops still pending find nothing to lock and never reach the
  // destroyed object.
  self_.reset();
  if (lookup_) lookup_->cancel();
  if (capture_) capture_->stop();
  capture_.reset();
  frames_.reset();
}

void BrowserCapture::select(std::optional<Target> target) {
  assert(mainQueue().isCurrent());
  // A changed target clears the error and the retry delay, so it is tried at once even if the
  // previous one has just failed.
  if (target != desired_) {
    desired_ = target;
    ++revision_;
    errorMessage_.reset();
    retryAfter_ = 0;
    store_->setDisplay(0, 0, 0);
  } else {
    if (task_) return;
    if (current_ == target && !errorMessage_) return;
    if (desktop_.uptime() < retryAfter_) return;
  }
  // A pass already under way notices the raised revision_ by itself; a second loop would race it
  // for the same members.
  if (task_) return;
  startLoop();
}

void BrowserCapture::startLoop() {
  task_ = true;
  std::weak_ptr<BrowserCapture*> weak = self_;
  mainQueue().async([weak] {
    if (auto self = weak.lock()) (*self)->pass();
  });
}

void BrowserCapture::pass() {
  // Both are copied now because select() may replace them while the lookup is pending.
  const std::int64_t revision = revision_;
  const std::optional<Target> target = desired_;
  stopRunning();
  if (!target) return endLoop();
  if (!(desktop_.preflight && desktop_.preflight() && desktop_.isActive && desktop_.isActive(target->anchor))) {
    return failPass(revision, L("The main display is unavailable. Try again in a moment.", "主屏幕暂不可用，请稍后重试。"));
  }
  std::weak_ptr<BrowserCapture*> weak = self_;
  lookup_ = desktop_.screen(
      target->anchor,
      [weak, revision, target](DisplayResult<CapturableDisplay> result) {
        if (auto self = weak.lock()) (*self)->displayFound(revision, target, std::move(result));
      },
      mainQueue());
}

void BrowserCapture::displayFound(std::int64_t revision, const std::optional<Target>& target,
                                  DisplayResult<CapturableDisplay> result) {
  lookup_.reset();
  // Tested before the result is read, so a failure of an outdated target is never reported.
  if (revision_ != revision) return pass();
  if (const auto* failure = std::get_if<DisplayFailure>(&result)) return failPass(revision, failure->message);
  const auto& display = std::get<CapturableDisplay>(result);
  const PixelSize size = fitToBox(display.width, display.height, pixels(target->resolution));
  if (size.width < 1) return failPass(revision, L("The selected display is unavailable.", "所选屏幕暂不可用。"));

  // Precedes the stream because the receiver needs the generation before the first picture
  // arrives.
  const std::int64_t generation = store_->setDisplay(display.displayID, size.width, size.height);
  auto frames = std::make_shared<Frames>(store_, generation);
  auto stream = desktop_.stream(display, size.width, size.height);
  if (!stream) return failPass(revision, L("The selected display is unavailable.", "所选屏幕暂不可用。"));
  frames_ = frames;
  capture_ = stream;
  stream->onFrame = [frames](const CapturedFrame& frame) { frames->receive(frame); };
  std::weak_ptr<BrowserCapture*> weak = self_;
  // Held weakly, since the stream owns this callback and a strong pointer would keep it alive
  // forever. The comparison with capture_ drops a late stop message from a stream already
  // replaced.
  std::weak_ptr<CaptureStream> weakStream = stream;
  stream->onStop = [weak, weakStream](const std::string& message) {
    mainQueue().async([weak, weakStream, message] {
      auto self = weak.lock();
      auto stopped = weakStream.lock();
      if (self && stopped && stopped == (*self)->capture_) (*self)->failed(message);
    });
  };
  if (auto error = stream->start(queue_)) return failPass(revision, *error);
  if (revision_ != revision) return pass();
  current_ = target;
  endLoop();
}

void BrowserCapture::failPass(std::int64_t revision, const std::string& description) {
  // Must come before failed(), because it also clears errorMessage_.
  stopRunning();
  if (revision_ != revision) return pass();
  failed(description);
  endLoop();
}

void BrowserCapture::stopRunning() {
  auto stream = std::move(capture_);
  capture_.reset();
  current_.reset();
  if (stream) stream->stop();
  frames_.reset();
  errorMessage_.reset();
}

// Also reached when a running stream stops by itself. capture_ then keeps the dead stream until
// the next pass removes it; with uptime at 100 s, selecting the same target restarts it from 103 s
// on.
void BrowserCapture::failed(const std::string& description) {
  store_->setDisplay(0, 0, 0);
  current_.reset();
  errorMessage_ = description;
  retryAfter_ = desktop_.uptime() + retryDelay;
}

void BrowserCapture::endLoop() { task_ = false; }

}  // namespace mirava
