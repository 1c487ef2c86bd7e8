#pragma once
// The values the screen manager works with and publishes: an online iPad as
// the manager sees it, the phase of one screen and the published state of one
// screen. Plain values, compared member by member; any thread.

#include <optional>
#include <ostream>
#include <string>

#include "model/ReportedDisplay.h"
#include "model/ScreenSettings.h"
#include "screens/ScreenRect.h"

namespace mirava {

struct OnlineScreenDevice {
  std::string key;  // the screen key (the iPad's device id)
  std::string name;
  std::optional<ReportedDisplay> display;
  bool remembered = false;
  bool operator==(const OnlineScreenDevice&) const = default;
};

// failed (with its message), starting or live, in that order.
struct ScreenPhase {
  enum class Kind { failed, starting, live };
  Kind kind = Kind::starting;
  std::string message;  // only for failed

  static ScreenPhase failed(std::string message) { return {Kind::failed, std::move(message)}; }
  static ScreenPhase starting() { return {Kind::starting, {}}; }
  static ScreenPhase live() { return {Kind::live, {}}; }
  bool isFailed() const { return kind == Kind::failed; }
  bool isLive() const { return kind == Kind::live; }
  bool isStarting() const { return kind == Kind::starting; }

  bool operator==(const ScreenPhase& other) const {
    return kind == other.kind && (kind != Kind::failed || message == other.message);
  }
};

struct ScreenInfo {
  std::string key;
  ScreenMode mode = ScreenMode::mirror;
  ScreenQuality quality = ScreenQuality::sd;
  ScreenPhase phase;
  // The virtual display's rectangle; nothing for mirrors, while starting and after a failure.
  std::optional<ScreenRect> desktop;
  // Offline and kept for the grace period.
  bool reconnecting = false;
  ScreenOrientation orientation = ScreenOrientation::landscape;
  // Started while virtual displays were unavailable, so it mirrors.
  bool degraded = false;
  std::optional<std::string> notice;
  bool operator==(const ScreenInfo&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ScreenPhase& phase);
std::ostream& operator<<(std::ostream& out, const ScreenInfo& info);

}  // namespace mirava
