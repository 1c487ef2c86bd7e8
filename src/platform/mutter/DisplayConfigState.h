#pragma once
// Mutter's display configuration as plain values: the answer of
// DisplayConfig.GetCurrentState, parsed, and the logical monitors given to
// ApplyMonitorsConfig. The parser takes outside input and returns an empty
// optional for any shape it does not expect. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GVariant GVariant;

namespace mirava::mutter {

struct MonitorMode {
  std::string id;  // e.g. "1366x1024@60.000", what ApplyMonitorsConfig names
  int32_t width = 0;
  int32_t height = 0;
  double refresh = 0;  // Hz
  double preferredScale = 1;
  bool isCurrent = false;
  bool isPreferred = false;
  bool operator==(const MonitorMode&) const = default;
};

struct Monitor {
  std::string connector;  // e.g. "Meta-0"
  std::string vendor;
  std::string product;
  std::string serial;
  std::vector<MonitorMode> modes;
  bool isBuiltin = false;
  std::string displayName;
  // The mode in use; null when the monitor is off.
  const MonitorMode* currentMode() const;
  bool operator==(const Monitor&) const = default;
};

struct LogicalMonitor {
  int32_t x = 0;
  int32_t y = 0;
  double scale = 1;
  uint32_t transform = 0;  // 0 normal, 1-3 rotated, 4-7 flipped
  bool primary = false;
  std::vector<std::string> connectors;  // monitors shown here (more than one when mirrored)
  bool operator==(const LogicalMonitor&) const = default;
};

enum class LayoutMode : uint32_t { Logical = 1, Physical = 2 };

struct DisplayConfigState {
  uint32_t serial = 0;  // ApplyMonitorsConfig needs the serial of the state it was based on
  std::vector<Monitor> monitors;
  std::vector<LogicalMonitor> logicalMonitors;
  std::optional<LayoutMode> layoutMode;

  const Monitor* monitor(std::string_view connector) const;
  // The logical monitor showing `connector`; null when none does.
  const LogicalMonitor* logicalMonitorOf(std::string_view connector) const;
  const LogicalMonitor* primary() const;
  bool operator==(const DisplayConfigState&) const = default;
};

// GetCurrentState's reply type.
inline constexpr const char* kCurrentStateType = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";

// The reply as GDBus hands it over (any type; a foreign one gives nullopt).
std::optional<DisplayConfigState> parseCurrentState(GVariant* reply);
// The reply in GVariant's serialised form, as bytes from anywhere.
std::optional<DisplayConfigState> parseCurrentState(std::string_view serialised);

// One monitor of a logical monitor in ApplyMonitorsConfig.
struct MonitorAssignment {
  std::string connector;
  std::string modeId;
  bool operator==(const MonitorAssignment&) const = default;
};

struct LogicalMonitorConfig {
  int32_t x = 0;
  int32_t y = 0;
  double scale = 1;
  uint32_t transform = 0;
  bool primary = false;
  std::vector<MonitorAssignment> monitors;
  bool operator==(const LogicalMonitorConfig&) const = default;
};

// The current layout as ApplyMonitorsConfig wants it: every logical monitor
// with its monitors' current modes, ready for a caller to move one and apply.
std::vector<LogicalMonitorConfig> configOf(const DisplayConfigState& state);

// ApplyMonitorsConfig's arguments (serial, method, logical monitors, {}), a floating reference.
GVariant* applyMonitorsConfigArguments(uint32_t serial, uint32_t method, const std::vector<LogicalMonitorConfig>& logical);

}  // namespace mirava::mutter
