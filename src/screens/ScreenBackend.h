#pragma once
// What the screen manager needs of the display system: creating, changing and
// removing the screen of one screen key. Every call is made on the main
// thread. Each completion `done` runs exactly once on the main thread, maybe
// before the call returns. A start replaces the key's previous screen.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/ScreenSettings.h"
#include "screens/ExtendedDesktop.h"
#include "screens/ScreenRect.h"

namespace mirava {

class ScreenBackend {
 public:
  virtual ~ScreenBackend() = default;

  virtual bool virtualDisplayAvailable() = 0;
  // Every active display except the key's own virtual display: the main
  // display first, then the others by ascending display id.
  virtual std::vector<ScreenRect> displayRects(const std::optional<std::string>& excluding) = 0;
  // A virtual display of width x height points at `origin`, captured and
  // streamed; gives its actual rectangle, or the failure.
  virtual void startExtended(const std::string& key, const std::string& name, std::uint32_t serial, int width,
                             int height, ScreenOrigin origin, ScreenQuality quality,
                             std::function<void(DisplayResult<ScreenRect>)> done) = 0;
  // A mirror of the main display's centre with the iPad's orientation.
  virtual void startMirror(const std::string& key, ScreenQuality quality, ScreenOrientation orientation,
                           std::function<void(std::optional<DisplayFailure>)> done) = 0;
  virtual void setQuality(const std::string& key, ScreenQuality quality, std::function<void()> done) = 0;
  virtual void stop(const std::string& key, std::function<void()> done) = 0;
  virtual void requestKeyframe(const std::string& key) = 0;
  // The display's rectangle after the move, or nothing when it was refused.
  virtual void move(const std::string& key, ScreenOrigin origin,
                    std::function<void(std::optional<ScreenRect>)> done) = 0;
  // The key's virtual display's rectangle while it is active, where its
  // output is shown (a desktop tool may have moved that).
  virtual std::optional<ScreenRect> bounds(const std::string& key) = 0;
};

}  // namespace mirava
