#pragma once
// What the screens and the browser viewer need of the desktop's display
// system: its displays and the main one, making, placing and removing a
// virtual display, change notices and capture streams. One implementation per
// display system (X11; GNOME's mutter and KDE's KWin, over the compositors'
// common CompositorDisplaySystem); the application picks one at start
// with setDisplaySystem() before anything else reads it. Calls are made on the
// main thread unless a line says otherwise; a backend whose server answers
// asynchronously (a compositor over D-Bus) answers the reads from what its
// change notices last told it, so that no call waits on the server.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "screens/CaptureStream.h"
#include "screens/ExtendedDesktop.h"
#include "screens/ScreenRect.h"
#include "screens/VirtualDisplay.h"

namespace mirava {

// One display as the desktop lists it.
struct DesktopDisplay {
  std::uint32_t id = 0;
  std::string name;
  // In the global display space (the main display's top-left is (0, 0)).
  ScreenRect rect;
  // One of this program's virtual displays.
  bool ours = false;
  // The pixels of its current mode and the desktop's scale for it.
  int pixelWidth = 0;
  int pixelHeight = 0;
  double scale = 1;
  bool operator==(const DesktopDisplay&) const = default;
};

// Tells when the display arrangement changed. onChange is set before start()
// and runs on the queue the watch was made with; poll() compares again on
// demand (any thread) and answers whether it found a change.
class DisplayWatch {
 public:
  virtual ~DisplayWatch() = default;
  std::function<void()> onChange;
  // False when there is nothing to watch.
  virtual bool start() = 0;
  // Idempotent; no onChange is posted after it returns.
  virtual void stop() = 0;
  virtual bool poll() = 0;
};

class DisplaySystem {
 public:
  virtual ~DisplaySystem() = default;

  // A short name for traces ("x11", "mutter", "kwin").
  virtual std::string name() const = 0;
  virtual bool virtualDisplayAvailable() = 0;
  // Whether this program may read the screen's pixels.
  virtual bool captureAccess() = 0;
  // Where capture is refused because the desktop grants it only to a program
  // that an installed desktop entry names: that entry's file name; else empty.
  virtual std::string missingDesktopEntry() { return {}; }
  // Where capture is refused because the desktop records the screen only
  // while it composites with a GPU, and composites without one.
  virtual bool captureNeedsGpu() { return false; }
  // Every display, in the display system's order.
  virtual std::vector<DesktopDisplay> displays() = 0;
  // 0 without one.
  virtual std::uint32_t mainDisplayID() = 0;
  // Every active display except the excluded ones: the main display first,
  // then the others by ascending id.
  virtual std::vector<ScreenRect> activeDisplayRects(const std::set<std::uint32_t>& excluding) = 0;
  // All zero when there is no such display. Any thread.
  virtual ScreenRect rect(std::uint32_t displayID) = 0;
  // The display's rectangle after following where a desktop tool moved it.
  virtual ScreenRect follow(std::uint32_t displayID) = 0;
  virtual bool isActive(std::uint32_t displayID) = 0;

  // A virtual display of width x height points at `origin`, set up so that
  // its picture can be captured; `done` runs once on the main queue (maybe
  // before the call returns) with the handle that owns the display, or the
  // failure. A handle dropped before `done` ran releases its display.
  virtual void createExtended(const std::string& name, std::uint32_t serial, int width, int height,
                              DisplayOrigin origin, std::function<void(DisplayResult<VDHandle>)> done) = 0;
  // `done` runs once on the main queue: true when the display now sits at `origin`.
  virtual void move(std::uint32_t displayID, DisplayOrigin origin, std::function<void(bool)> done) = 0;
  // Finds the display for capture, retrying while it is missing (see
  // ExtendedDesktop::screen); `completion` runs once on `queue` unless the
  // handle is cancelled.
  virtual std::shared_ptr<Cancellable> screen(std::uint32_t displayID,
                                              std::function<void(DisplayResult<CapturableDisplay>)> completion,
                                              Queue& queue) = 0;
  // A capture stream of the display, not started.
  virtual std::shared_ptr<CaptureStream> stream(const CapturableDisplay& display, int width, int height,
                                                const FloatRect& sourceRect) = 0;
  // Removes what an earlier run left behind; at start and at exit.
  virtual void removeStale() = 0;
  // A watch of the arrangement whose notices run on `queue` (which outlives it).
  virtual std::unique_ptr<DisplayWatch> watch(Queue& queue) = 0;
};

// The display system in use: the X11 one until setDisplaySystem() says otherwise.
DisplaySystem& displaySystem();
void setDisplaySystem(std::shared_ptr<DisplaySystem> system);
// RandR monitors, XShm capture and XDamage on the X server of $DISPLAY.
std::shared_ptr<DisplaySystem> makeX11DisplaySystem();

}  // namespace mirava
