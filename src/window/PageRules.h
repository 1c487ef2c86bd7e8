#pragma once
// Values the window's bars and pages work out from the state and the page:
// whether the picture is really shown, which connection mode to show, the
// setup-progress step, the older-iPad page's system version, the zoom slider's
// value and a few texts. Pure functions; texts follow the current language.

#include <map>
#include <optional>
#include <string>

#include "model/ZoomViewport.h"
#include "window/ConnectionViewValues.h"

namespace mirava::PageRules {

using Page = ConnectionViewValues::Page;
using State = ConnectionViewValues::State;

// The picture is shown: by the browser (on the browser page, or with no device
// connected), else by the iPads while the session runs and is not busy.
bool displayActive(Page page, const State& state);

// The first device's mode; else lan while a browser visits; else usb on the
// older-iPad page; else the preferred mode.
ConnectionMode actualMode(Page page, const State& state);

// "Mirroring · <display>" once the browser has painted a frame, else "Mirror · <display>".
std::string browserSourceTitle(const State& state);

struct SetupProgress {
  int current = 0;    // 1...3
  int completed = 0;  // 0...3
  bool operator==(const SetupProgress&) const = default;
};
// The install/connect/arrange strip; nothing on pages that do not show it.
std::optional<SetupProgress> setupProgress(Page page, const State& state);

// The first dot-separated part of a system version as a decimal number;
// nothing for an empty text or one that does not start with a number.
std::optional<int> majorVersion(const std::string& systemVersion);

// Slider value of the zoom (half the percentage, 50...200) from the viewport
// the iPad reports for the device; 50 when it reports none.
double reportedZoom(const std::map<std::string, ZoomViewport>& viewports, const std::string& deviceID);
// The slider value as the label shows it: "100%" for 50.
std::string zoomPercentText(double sliderValue);

// "Direct", "Local network" or "USB".
std::string connectionText(ConnectionMode mode);

// "1440 × 900".
std::string sizeText(const ScreenRect& rect);

// The Mac's name, or "This Mac" when it has none.
std::string macTitle(const State& state);

}  // namespace mirava::PageRules
