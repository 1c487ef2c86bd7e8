#pragma once
// The one conversion between X coordinates and the global display space,
// taken from one reading of the monitor list. Plain value; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/x11/MonitorLayout.h"
#include "screens/ScreenRect.h"
#include "screens/VirtualDisplay.h"

namespace mirava {

// Monitor positions travel as 16-bit values in the X protocol.
constexpr std::int64_t kMinCoordinate = -32768;
constexpr std::int64_t kMaxCoordinate = 32767;

// The one conversion between X coordinates (the framebuffer's top-left is
// (0, 0)) and the global display space (the main display's top-left is
// (0, 0)).
struct DisplaySpace {
  std::vector<x11::Monitor> monitors;
  std::int64_t originX = 0;
  std::int64_t originY = 0;
  std::uint32_t mainID = 0;

  static DisplaySpace read(x11::Connection& c) { return from(x11::MonitorLayout::monitors(c)); }

  static DisplaySpace from(std::vector<x11::Monitor> monitors) {
    DisplaySpace space;
    space.monitors = std::move(monitors);
    const x11::Monitor* main = mainOf(space.monitors);
    if (main) {
      space.originX = main->rect.x;
      space.originY = main->rect.y;
      space.mainID = main->id;
    }
    return space;
  }

  // The primary output's monitor; without one, the first monitor of a real
  // output that is not one of our virtual displays (the server lists
  // client-made monitors, ours among them, before the automatic ones); the
  // first monitor when nothing else qualifies.
  static const x11::Monitor* mainOf(const std::vector<x11::Monitor>& monitors) {
    for (const auto& m : monitors) {
      if (m.primary) return &m;
    }
    for (const auto& m : monitors) {
      if (m.real && !m.name.starts_with(kVirtualDisplayNamePrefix)) return &m;
    }
    return monitors.empty() ? nullptr : &monitors.front();
  }

  const x11::Monitor* find(std::uint32_t id) const {
    for (const auto& m : monitors) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }

  ScreenRect toGlobal(const x11::Rect& r) const {
    return ScreenRect{r.x - originX, r.y - originY, r.width, r.height};
  }

  // Empty when the rectangle cannot be expressed in X coordinates.
  std::optional<x11::Rect> toX(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) const {
    std::int64_t left = x + originX;
    std::int64_t top = y + originY;
    if (left < kMinCoordinate || top < kMinCoordinate || left + width > kMaxCoordinate ||
        top + height > kMaxCoordinate || width < 1 || height < 1)
      return std::nullopt;
    return x11::Rect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(width), static_cast<int>(height)};
  }
};


}  // namespace mirava
