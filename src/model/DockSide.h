#pragma once
// The side of the main display on which an iPad's display sits, for the
// window's device illustration. Compared by case; raw texts are the case names.

#include <string_view>

#include "model/RawValue.h"

namespace mirava {

enum class DockSide { top, left, right, bottom };

template <>
struct RawNames<DockSide> {
  static constexpr std::array<std::pair<DockSide, std::string_view>, 4> table{{
      {DockSide::top, "top"},
      {DockSide::left, "left"},
      {DockSide::right, "right"},
      {DockSide::bottom, "bottom"},
  }};
};

}  // namespace mirava
