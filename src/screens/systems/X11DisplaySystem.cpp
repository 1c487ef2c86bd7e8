// The display system of an X server: RandR monitors (ExtendedDesktop,
// VirtualDisplay), XShm capture (X11CaptureStream) and the arrangement watch
// of DisplayChangeMonitor. The process-wide choice of display system lives
// here too, with X11 as its default.

#include <mutex>

#include "platform/Trace.h"
#include "platform/x11/X11Connection.h"
#include "screens/DisplayChangeMonitor.h"
#include "screens/DisplaySpace.h"
#include "screens/DisplaySystem.h"

namespace mirava {

namespace {

// How often a display given up while the X server did not answer is tried in
// all, and the pause before each new try. Each try that is given up waited
// seconds for the server, so these span a stall of a minute or more.
constexpr int kGivenUpTries = 20;
constexpr double kGivenUpPause = 0.2;

class X11DisplaySystem final : public DisplaySystem {
 public:
  std::string name() const override { return "x11"; }
  bool virtualDisplayAvailable() override { return VDVirtualDisplayAvailable(); }
  bool captureAccess() override { return ExtendedDesktop::preflightScreenCaptureAccess(); }

  std::vector<DesktopDisplay> displays() override {
    auto connection = x11::Connection::shared();
    if (!connection) return {};
    auto space = DisplaySpace::read(*connection);
    std::vector<DesktopDisplay> result;
    for (const auto& monitor : space.monitors) {
      DesktopDisplay display;
      display.id = monitor.id;
      display.name = monitor.name;
      display.rect = space.toGlobal(monitor.rect);
      display.ours = monitor.name.starts_with(kVirtualDisplayNamePrefix);
      display.pixelWidth = monitor.rect.width;
      display.pixelHeight = monitor.rect.height;
      result.push_back(std::move(display));
    }
    return result;
  }

  std::uint32_t mainDisplayID() override { return ExtendedDesktop::mainDisplayID(); }
  std::vector<ScreenRect> activeDisplayRects(const std::set<std::uint32_t>& excluding) override {
    return ExtendedDesktop::activeDisplayRects(excluding);
  }
  ScreenRect rect(std::uint32_t displayID) override { return ExtendedDesktop::rect(displayID); }
  ScreenRect follow(std::uint32_t displayID) override { return ExtendedDesktop::follow(displayID); }
  bool isActive(std::uint32_t displayID) override { return ExtendedDesktop::isActive(displayID); }

  void createExtended(const std::string& name, std::uint32_t serial, int width, int height, DisplayOrigin origin,
                      std::function<void(DisplayResult<VDHandle>)> done) override {
    attempt(name, serial, width, height, origin, std::move(done), kGivenUpTries);
  }

  // A display given up while the X server did not answer is made again,
  // after what the given-up attempt left is removed: the next attempt waits
  // for the server to answer. `left` bounds the tries.
  static void attempt(const std::string& name, std::uint32_t serial, int width, int height, DisplayOrigin origin,
                      std::function<void(DisplayResult<VDHandle>)> done, int left) {
    auto creation = ExtendedDesktop::create(name, serial, width, height, origin);
    if (auto* failure = std::get_if<DisplayFailure>(&creation.result)) {
      if (!creation.givenUp || left <= 1) return done(*failure);
      trace("Mirava display: making the display of " + name +
            " was given up while the X server did not answer; it is made again");
      mainQueue().after(kGivenUpPause, [=, done = std::move(done)]() mutable {
        VDRemoveStaleDisplays();
        attempt(name, serial, width, height, origin, std::move(done), left - 1);
      });
      return;
    }
    VDHandle handle = std::get<VDHandle>(std::move(creation.result));
    const std::uint32_t displayID = handle.displayID;
    // The desktop may set up the new output its own way first: no picture before it has.
    ExtendedDesktop::settle(
        displayID, [handle = std::move(handle), done = std::move(done)]() mutable { done(std::move(handle)); },
        mainQueue());
  }

  void move(std::uint32_t displayID, DisplayOrigin origin, std::function<void(bool)> done) override {
    done(ExtendedDesktop::move(displayID, origin));
  }

  std::shared_ptr<Cancellable> screen(std::uint32_t displayID,
                                      std::function<void(DisplayResult<CapturableDisplay>)> completion,
                                      Queue& queue) override {
    return ExtendedDesktop::screen(displayID, std::move(completion), queue);
  }

  std::shared_ptr<CaptureStream> stream(const CapturableDisplay& display, int width, int height,
                                        const FloatRect& sourceRect) override {
    return ExtendedDesktop::stream(display, width, height, sourceRect);
  }

  void removeStale() override { VDRemoveStaleDisplays(); }

  std::unique_ptr<DisplayWatch> watch(Queue& queue) override { return std::make_unique<DisplayChangeMonitor>(queue); }
};

std::mutex systemLock;
std::shared_ptr<DisplaySystem>& installed() {
  static std::shared_ptr<DisplaySystem> system = makeX11DisplaySystem();
  return system;
}

}  // namespace

std::shared_ptr<DisplaySystem> makeX11DisplaySystem() { return std::make_shared<X11DisplaySystem>(); }

DisplaySystem& displaySystem() {
  // The installed system lives until the process ends or another replaces
  // it at start, before any reader.
  std::lock_guard<std::mutex> guard(systemLock);
  return *installed();
}

void setDisplaySystem(std::shared_ptr<DisplaySystem> system) {
  std::lock_guard<std::mutex> guard(systemLock);
  installed() = system ? std::move(system) : makeX11DisplaySystem();
}

}  // namespace mirava
