/*
 * Derives display values from a state snapshot and the page, keeping nothing between calls. Most
 * functions are ordered checks in which the first match wins, so moving a check changes the
 * result. Missing or unreadable input yields a fallback value or an empty optional.
 */
#include "window/PageRules.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "model/AppLanguage.h"

namespace mirava::PageRules {

bool displayActive(Page page, const State& state) {
  // Without devices the browser's condition decides on every page, and the session flags below are
  // not consulted.
  if (page == Page::browser || state.devices.empty()) {
    return state.browserVisit.has_value() && state.permissionGranted && state.browserConfirmed;
  }
  return state.permissionGranted && state.running && state.displayConfirmed && !state.busy;
}

ConnectionMode actualMode(Page page, const State& state) {
  if (!state.devices.empty()) return state.devices.front().mode;
  if (state.browserVisit) return ConnectionMode::lan;
  if (page == Page::legacy) return ConnectionMode::usb;
  return state.preferredMode;
}

std::string browserSourceTitle(const State& state) {
  std::string display = state.browserScreen.empty() ? L("Main display", "主屏幕") : state.browserScreen;
  return (state.browserConfirmed ? L("Mirroring · ", "正在镜像 · ") : L("Mirror · ", "镜像 · ")) + display;
}

std::optional<SetupProgress> setupProgress(Page page, const State& state) {
  switch (page) {
    case Page::home:
    case Page::browser:
    case Page::store:
    case Page::settings:
    case Page::devices:
    case Page::connected:
      return std::nullopt;
    case Page::pairing:
      return SetupProgress{2, 1};
    default:
      break;
  }
  if (!state.devices.empty()) return SetupProgress{3, 3};
  bool installing = page == Page::setup || page == Page::legacy || page == Page::version;
  // A pending connection request moves the installation pages on to step 2, with step 1 counted as
  // done.
  if (!state.connectionRequest && installing) return SetupProgress{1, 0};
  return SetupProgress{2, 1};
}

std::optional<int> majorVersion(const std::string& systemVersion) {
  std::string_view text = systemVersion;
  // Empty parts ("..15.1") are dropped, so the first part is the first non-empty one.
  auto start = text.find_first_not_of('.');
  if (start == std::string_view::npos) return std::nullopt;
  text = text.substr(start);
  std::string_view part = text.substr(0, text.find('.'));
  // from_chars() accepts no plus sign, so one is removed first. "+-5" is refused here because the
  // rest would otherwise parse as -5.
  if (part.starts_with('+')) {
    part.remove_prefix(1);
    if (part.starts_with('-')) return std::nullopt;
  }
  int value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The whole part must be digits: "15.1" gives 15, while "15b", a lone "+" or a number too large
  // for int gives nothing.
  if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

double reportedZoom(const std::map<std::string, ZoomViewport>& viewports, const std::string& deviceID) {
  auto found = viewports.find(deviceID);
  if (found == viewports.end()) return 50;
  const ZoomViewport& v = found->second;
  // The invariant of ZoomViewport keeps both sides positive.
  int side = std::min(v.right() - v.left(), v.bottom() - v.top());
  if (side <= 0) return 50;
  // The smaller visible side sets the zoom. A side of the full units gives 50, half of it 100, and
  // a quarter or less stops at 200.
  return std::min(200.0, ZoomViewport::units * 50.0 / side);
}

std::string zoomPercentText(double sliderValue) {
  // Clamping does not remove NaN, and converting that to int is undefined, so it is replaced
  // first.
  if (!std::isfinite(sliderValue)) sliderValue = 50;
  // Rounded before doubling, so the percentage is even: 62.4 becomes 62 and shows as 124%.
  return std::to_string(static_cast<int>(std::round(std::clamp(sliderValue, 0.0, 1000.0))) * 2) + "%";
}

std::string connectionText(ConnectionMode mode) {
  switch (mode) {
    case ConnectionMode::direct:
      return L("Direct", "无线直连");
    case ConnectionMode::lan:
      return L("Local network", "局域网连接");
    case ConnectionMode::usb:
      break;
  }
  return "USB";
}

std::string sizeText(const ScreenRect& rect) {
  return std::to_string(rect.width) + " × " + std::to_string(rect.height);
}

std::string macTitle(const State& state) { return state.macName.empty() ? L("This computer", "这台电脑") : state.macName; }

}  // namespace mirava::PageRules
