#pragma once
// What the arrangement canvas shows: one tile per display and one button per
// iPad that mirrors the Mac. Plain values, built by the displays page on every
// render and compared so that an unchanged list redraws nothing.

#include <string>

#include "screens/ScreenRect.h"

namespace mirava {

struct ArrangementItem {
  enum class Kind { mac, external, ipad };

  std::string id;  // "mac", "external:<number>", or the iPad's screen key
  Kind kind = Kind::ipad;
  std::string title;
  std::string detail;
  ScreenRect rect;
  bool movable = false;
  bool offline = false;  // kept while its iPad reconnects

  bool operator==(const ArrangementItem&) const = default;
};

// An iPad that mirrors the Mac.
struct ArrangementMirror {
  std::string id;  // the device's screen key
  std::string name;
  bool portrait = false;

  bool operator==(const ArrangementMirror&) const = default;
};

}  // namespace mirava
