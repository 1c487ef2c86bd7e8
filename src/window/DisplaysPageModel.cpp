/*
 * Turns the view's state into plain values for the displays page: list rows, arrangement tiles,
 * mirrors, the device count and the selection to use. The functions keep nothing between calls and
 * leave the state unchanged. Rows and tiles share one set of ids, "mac", "external:" plus the
 * display's id, and the bare device id, which lets a selection made in one be found in the other.
 * A separate comparison tells whether two states differ in nothing but screen positions.
 */
#include "window/DisplaysPageModel.h"

#include <algorithm>

#include "model/AppLanguage.h"
#include "model/DeviceRegistry.h"
#include "window/PageRules.h"

namespace mirava::DisplaysPageModel {

namespace {

using Values = ConnectionViewValues;
using Color = Values::StatusColor;
using Phase = Values::ScreenState::Phase::Case;

bool listed(const std::vector<Row>& rows, const std::string& id) {
  return std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.id == id; });
}

// The connected iPad's screen when it is present and in the given mode.
const Values::ScreenState* screenIn(const Values::Device& device, ScreenMode mode) {
  // A device without an id counts as having no screen, since a tile could not be matched to it.
  // The returned pointer points into the device and is valid only as long as that is.
  if (device.id.empty() || !device.screen || device.screen->mode != mode) return nullptr;
  return &*device.screen;
}

}  // namespace

bool Rows::contains(const std::string& id) const { return listed(ipads, id) || listed(displays, id); }

// The first matching test decides, from least to most ready. A failed screen therefore reads
// "Could not create" even if a frame was shown earlier, and a mode is named only once a picture is
// displayed.
Row deviceRow(const Values::Device& device) {
  Row row{device.id, device.productName() == "iPhone" ? "iphone" : "ipad.landscape", device.name, {},
          Color::secondaryLabel};
  const auto& screen = device.screen;
  if (!screen) {
    row.status = L("Preparing…", "准备中…");
  } else if (screen->phase.kind == Phase::starting) {
    row.status = L("Creating…", "正在创建…");
  } else if (screen->phase.kind == Phase::failed) {
    row.status = L("Could not create", "未能创建");
    row.statusColor = Color::systemRed;
  } else if (!device.displayedFrame) {
    row.status = L("Waiting for picture", "等待画面");
  } else if (screen->mode == ScreenMode::extend) {
    row.status = L("Extended · ", "扩展 · ") +
                 (screen->quality == ScreenQuality::hd ? L("High", "高清") : L("Standard", "标清"));
    row.statusColor = Color::systemGreen;
  } else {
    row.status = L("Mirroring this computer", "镜像电脑主屏");
    row.statusColor = Color::systemGreen;
  }
  return row;
}

Rows rows(const State& state) {
  Rows result;
  // Added unconditionally, so the list is never empty and "mac" is a selection that can always be
  // resolved.
  result.displays.push_back({"mac", "laptopcomputer", PageRules::macTitle(state),
                             L("Main display · ", "主屏 · ") + PageRules::sizeText(state.mainDisplay),
                             Color::secondaryLabel});
  for (const auto& display : state.externalDisplays) {
    result.displays.push_back({"external:" + display.id, "display", display.name,
                               L("External · ", "外接 · ") + PageRules::sizeText(display.rect),
                               Color::secondaryLabel});
  }
  for (const auto& device : state.devices) {
    if (!device.id.empty()) result.ipads.push_back(deviceRow(device));
  }
  for (const auto& kept : state.reconnecting) {
    result.ipads.push_back({kept.id, "ipad.landscape", kept.name,
                            L("Reconnecting · position kept", "正在重连 · 位置已记住"), Color::systemOrange});
  }
  for (const auto& remembered : state.rememberedDevices) {
    // Looks at the rows added so far, so connected and reconnecting devices have to come first. A
    // saved iPad that is connected then appears once, with its live status.
    if (remembered.blocked || result.contains(remembered.id)) continue;
    result.ipads.push_back({remembered.id, "ipad.landscape", remembered.name,
                            remembered.online ? L("Waiting for approval", "等待允许")
                                              : L("Offline · remembered", "离线 · 已记住"),
                            Color::secondaryLabel});
  }
  return result;
}

// Takes the larger count, since connected devices may not all be saved: three connected with two
// unblocked records gives 3, one connected with four gives 4. Blocked records use no slot.
int rememberedCount(const State& state) {
  auto notBlocked = std::count_if(state.rememberedDevices.begin(), state.rememberedDevices.end(),
                                  [](const auto& d) { return !d.blocked; });
  return static_cast<int>(std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(state.devices.size()), notBlocked));
}

int deviceLimit() { return DeviceRegistry::maxRecords; }

// A listed selection is kept, including an offline device's. Otherwise the first connected device
// with an id is taken, and without one the Mac.
std::string resolvedSelection(const std::optional<std::string>& selected, const Rows& rows, const State& state) {
  if (selected && rows.contains(*selected)) return *selected;
  for (const auto& device : state.devices) {
    if (!device.id.empty()) return device.id;
  }
  return "mac";
}

std::vector<ArrangementItem> arrangementItems(const State& state, const std::optional<std::string>& selected) {
  using Kind = ArrangementItem::Kind;
  std::vector<ArrangementItem> items;

  // The Mac's tile names the size a selected mirroring iPad receives.
  std::string macDetail = PageRules::sizeText(state.mainDisplay);
  // Only the selected device matters, so the search ends at it. If it is not mirroring or has no
  // encoded resolution, the Mac's own size stays.
  for (const auto& device : state.devices) {
    if (!selected || device.id != *selected) continue;
    if (auto* screen = screenIn(device, ScreenMode::mirror)) {
      if (auto resolution = screen->encodedResolution()) macDetail = *resolution;
    }
    break;
  }
  items.push_back({"mac", Kind::mac, PageRules::macTitle(state), macDetail, state.mainDisplay, false, false});

  for (const auto& display : state.externalDisplays) {
    items.push_back({"external:" + display.id, Kind::external, display.name, PageRules::sizeText(display.rect),
                     display.rect, false, false});
  }
  for (const auto& device : state.devices) {
    auto* screen = screenIn(device, ScreenMode::extend);
    // Without a desktop rectangle there is no position to draw, so the device has a row in the
    // list but no tile.
    if (!screen || !screen->desktop) continue;
    bool live = screen->phase.kind == Phase::live;
    // The first flag is true only for a live screen while the state is not busy; the second is set
    // only on the reconnecting tiles below.
    items.push_back({device.id, Kind::ipad, device.name,
                     screen->encodedResolution().value_or(PageRules::sizeText(*screen->desktop)), *screen->desktop,
                     live && !state.busy, false});
  }
  for (const auto& kept : state.reconnecting) {
    if (!kept.rect) continue;
    items.push_back({kept.id, Kind::ipad, kept.name, PageRules::sizeText(*kept.rect), *kept.rect, false, true});
  }
  return items;
}

// Copies the new state, puts the old positions into the copy and compares it with the old state.
// Whatever still differs is more than a move.
bool differOnlyInPlaces(const State& before, const State& now) {
  // Equal states return false, as nothing has moved. Equal list sizes also keep the indexing below
  // within bounds.
  if (before == now || before.devices.size() != now.devices.size() ||
      before.externalDisplays.size() != now.externalDisplays.size() ||
      before.reconnecting.size() != now.reconnecting.size()) {
    return false;
  }
  // Width and height are left alone, so a screen going from x 0 to 1920 counts as a move, but one
  // that is also resized does not.
  auto placeAs = [](ScreenRect& rect, const ScreenRect& place) {
    rect.x = place.x;
    rect.y = place.y;
  };
  State moved = now;
  placeAs(moved.mainDisplay, before.mainDisplay);
  for (std::size_t i = 0; i < moved.externalDisplays.size(); ++i) {
    placeAs(moved.externalDisplays[i].rect, before.externalDisplays[i].rect);
  }
  // Devices are paired by index, so a changed order leaves different ids in the same slot and the
  // result is false.
  for (std::size_t i = 0; i < moved.devices.size(); ++i) {
    auto& screen = moved.devices[i].screen;
    const auto& was = before.devices[i].screen;
    // If a desktop exists on one side only, nothing is copied and the final comparison reports the
    // difference.
    if (screen && screen->desktop && was && was->desktop) placeAs(*screen->desktop, *was->desktop);
  }
  for (std::size_t i = 0; i < moved.reconnecting.size(); ++i) {
    auto& rect = moved.reconnecting[i].rect;
    if (rect && before.reconnecting[i].rect) placeAs(*rect, *before.reconnecting[i].rect);
  }
  return moved == before;
}

std::vector<ArrangementMirror> arrangementMirrors(const State& state) {
  std::vector<ArrangementMirror> mirrors;
  for (const auto& device : state.devices) {
    auto* screen = screenIn(device, ScreenMode::mirror);
    // Starting and failed mirrors are left out here, though they keep their row in the list.
    if (!screen || screen->phase.kind != Phase::live) continue;
    mirrors.push_back({device.id, device.name, screen->orientation == ScreenOrientation::portrait});
  }
  return mirrors;
}

}  // namespace mirava::DisplaysPageModel
