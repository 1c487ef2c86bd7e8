#pragma once
// Keeps at most one capture stream running for the target the shell selects
// and turns each complete picture of it into a JPEG in the FrameStore.
// Main thread only: select() records the request and one reconcile loop
// converges on the newest one; a failed attempt is retried no sooner than
// 3 s later, when the shell selects the same target again. Pictures are
// encoded on the queue "Mirava.browser.capture".

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "browser/FrameStore.h"
#include "platform/Clock.h"
#include "platform/dispatch/Queue.h"
#include "screens/CaptureStream.h"
#include "screens/ExtendedDesktop.h"

namespace mirava {

class SerialQueue;

// The box a picture is fitted into.
enum class StreamResolution { standard = 0, hd = 1, native = 2 };

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// (1024 + 512 r) x (768 + 384 r) for raw value r.
PixelSize pixels(StreamResolution resolution);
// Raw values 0...2 only.
std::optional<StreamResolution> streamResolutionFromRaw(int raw);
// The display scaled (up or down) to fit the box, keeping its proportions;
// each side rounded half away from zero and at least 1.
PixelSize fitToBox(int displayWidth, int displayHeight, PixelSize box);

class BrowserCapture {
 public:
  struct Target {
    std::int64_t visit = 0;    // the frame store's visit the capture serves
    std::uint32_t anchor = 0;  // display id to capture
    StreamResolution resolution = StreamResolution::hd;
    bool operator==(const Target&) const = default;
  };

  // The display operations it uses; the defaults are ExtendedDesktop's.
  struct Desktop {
    std::function<bool()> preflight;
    std::function<bool(std::uint32_t)> isActive;
    std::function<std::shared_ptr<Cancellable>(std::uint32_t, std::function<void(DisplayResult<CapturableDisplay>)>,
                                               Queue&)>
        screen;
    std::function<std::shared_ptr<CaptureStream>(const CapturableDisplay&, int, int)> stream;
    Clock uptime;
  };
  static Desktop systemDesktop();

  static constexpr double retryDelay = 3.0;

  explicit BrowserCapture(std::shared_ptr<FrameStore> store);
  BrowserCapture(std::shared_ptr<FrameStore> store, Desktop desktop);
  ~BrowserCapture();
  BrowserCapture(const BrowserCapture&) = delete;
  BrowserCapture& operator=(const BrowserCapture&) = delete;

  // The wanted target, or none to stop. Cheap and idempotent.
  void select(std::optional<Target> target);
  // The description of the last failure; none while healthy.
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  // The target the running stream serves.
  const std::optional<Target>& current() const { return current_; }

 private:
  class Frames;
  void startLoop();
  void pass();
  void displayFound(std::int64_t revision, const std::optional<Target>& target,
                    DisplayResult<CapturableDisplay> result);
  void failPass(std::int64_t revision, const std::string& description);
  void stopRunning();
  void failed(const std::string& description);
  void endLoop();

  std::shared_ptr<FrameStore> store_;
  std::shared_ptr<SerialQueue> queue_;
  Desktop desktop_;
  std::optional<Target> desired_;
  std::optional<Target> current_;
  std::int64_t revision_ = 0;
  bool task_ = false;  // a reconcile loop runs
  std::shared_ptr<Cancellable> lookup_;
  std::shared_ptr<CaptureStream> capture_;
  std::shared_ptr<Frames> frames_;
  double retryAfter_ = 0;
  std::optional<std::string> errorMessage_;
  // Main-queue hops hold this weakly; the object lives on the main thread.
  std::shared_ptr<BrowserCapture*> self_;
};

std::ostream& operator<<(std::ostream& out, const BrowserCapture::Target& target);

}  // namespace mirava
