#pragma once
// The panel under the arrangement on the displays page: what the selected row
// is and, for a connected iPad, its display mode, quality, zoom and
// orientation, Retry, Disconnect and the device menu. Rebuilt on every render
// of the page; each control sends exactly one action through the view. The
// handlers take the sending control and check it, as the controls call them.
// Main thread only.

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "window/ConnectionViewValues.h"

class QAbstractButton;
class QAction;
class QSlider;
class QWidget;

namespace mirava {

class ConnectionView;

namespace DisplaySettingsPanel {

// Fills the panel for the view's selected row; draws nothing when the
// selection names no device, display or kept screen.
void renderSelectedSettings(ConnectionView& view, QWidget* panel);

// Two segment buttons in a pill at (x, y), 198 × 32; onSelect gets the index.
void segmentPair(ConnectionView& view, QWidget* parent, const std::array<std::string, 2>& titles, int selected, int x,
                 int y, std::array<bool, 2> enabled, const std::string& label, std::function<void(int)> onSelect);

// The "…" pull-down with Block, and Forget device for a saved (offline)
// device; its accessible name says which device it acts on.
void addDeviceMenu(ConnectionView& view, QWidget* parent, const std::string& id, const std::string& name,
                   const std::optional<ConnectionViewValues::State::RememberedDevice>& saved);

// The control handlers. A checkbox or menu item without a device id sends
// nothing; a slider that is not the view's current zoom slider sends nothing.
void toggleSavedReconnect(ConnectionView& view, QAbstractButton* checkbox);
void blockFromMenu(ConnectionView& view, QAction* item);
void forgetFromMenu(ConnectionView& view, QAction* item);
void changeZoom(ConnectionView& view, QSlider* slider);

// Where controls keep the device id they act on.
inline constexpr const char* identifierProperty = "identifier";

}  // namespace DisplaySettingsPanel

}  // namespace mirava
