/*
 * Fills the panel for the selected screen and turns what the user does there into actions for the
 * view. renderSelectedSettings() looks the selected id up in the state and picks one builder: full
 * controls for a connected device, a few for a saved one, plain text for the rest. Controls do not
 * change the state; they send an action carrying the device id, which some lambdas capture and
 * other controls hold as a property or action data. The view keeps pointers to the current zoom
 * slider and label, which changeZoom() relies on, so a render clears them before building.
 */
#include "window/DisplaySettingsPanel.h"

#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QPointer>
#include <QSlider>
#include <QToolButton>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "model/AppLanguage.h"
#include "window/ConnectionCanvas.h"
#include "window/ConnectionLabel.h"
#include "window/ConnectionView.h"
#include "window/KeyboardFocus.h"
#include "window/PageRules.h"
#include "window/SeparatorLine.h"
#include "window/ZoomSlider.h"

namespace mirava::DisplaySettingsPanel {

namespace {

using State = ConnectionView::State;
using Action = ConnectionView::Action;
using Device = ConnectionView::Device;
using Phase = ConnectionView::ScreenState::Phase::Case;
using Style = ConnectionButton::Style;

constexpr WindowFont titleFont{15, FontWeight::semibold};
constexpr WindowFont captionFont{13, FontWeight::regular};
constexpr WindowFont lineFont{12, FontWeight::regular};
constexpr WindowFont noteFont{11, FontWeight::regular};

// The device menu's button: a small rounded bezel without an arrow.
const char* menuButtonSheet =
    "QToolButton { border: 1px solid rgba(128,128,128,0.35); border-radius: 7px;"
    " background: rgba(128,128,128,0.10); padding: 0 0 3px 0; }"
    "QToolButton:pressed { background: rgba(128,128,128,0.25); }"
    "QToolButton:focus { border: 2px solid palette(highlight); }"
    "QToolButton::menu-indicator { image: none; width: 0; }";

QString text(const std::string& value) { return QString::fromStdString(value); }

// The device id a control carries as text; nothing for any other value.
std::optional<std::string> carriedID(const QVariant& value) {
  // The type is checked because toString() would also convert a number. A property that was not
  // set comes back invalid, so the handlers below send nothing for it.
  if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString().toStdString();
}

ConnectionLabel* label(QWidget* parent, const std::string& value, QRect frame, WindowFont font, WindowColor color) {
  return makeLabel(parent, value, frame, font, color, TextAlignment::left);
}

// A single line cut at its end, with the whole text as its tooltip.
ConnectionLabel* nameLabel(QWidget* parent, const std::string& name, QRect frame) {
  auto* result = label(parent, name, frame, titleFont, WindowColor::label());
  result->setSingleLineTruncatingTail();
  setPlainToolTip(result, name);
  return result;
}

template <class T>
const T* findByID(const std::vector<T>& list, const std::string& id) {
  // The result points into the list, so it holds just as long as the list is unchanged; the
  // callers use it within the same render.
  auto found = std::find_if(list.begin(), list.end(), [&](const T& entry) { return entry.id == id; });
  return found == list.end() ? nullptr : &*found;
}

// A handler of the view, held weakly: nothing once the view is gone.
template <class Control, class Handler>
std::function<void()> handling(ConnectionView& view, Control* control, Handler handler) {
  QPointer<ConnectionView> weak(&view);
  // The control is passed on so that the handler reads its state at the time of the event, not of
  // the connection. The returned function takes no arguments, and Qt drops those of the signal,
  // such as the checked flag of clicked.
  QPointer<Control> sender(control);
  return [weak, sender, handler] {
    if (weak && sender) handler(*weak, sender.data());
  };
}

void reconnectingPanel(QWidget* panel, const ConnectionView::Reconnecting& kept) {
  label(panel, kept.name, QRect(18, 10, 560, 22), titleFont, WindowColor::label());
  label(panel,
        L("Reconnecting. The display and its position are kept for a short while.",
          "正在重连。屏幕和位置会保留一小段时间，等它回来。"),
        QRect(18, 36, 590, 18), lineFont, WindowColor::systemOrange());
}

void savedPanel(ConnectionView& view, QWidget* panel, const State::RememberedDevice& saved) {
  nameLabel(panel, saved.name, QRect(8, 3, 420, 22));
  label(panel, L("Offline · Display settings saved", "离线 · 已保留显示设置"), QRect(8, 26, 420, 17), lineFont,
        WindowColor::secondaryLabel());
  auto* box = new QCheckBox(text(L("Auto-reconnect", "自动重连")), panel);
  // Heard away from the name above it: the name says which device.
  box->setAccessibleName(text(L("Auto-reconnect " + saved.name, saved.name + " 自动重连")));
  box->setGeometry(482, 8, 128, 26);
  // toggleSavedReconnect() reads the id back from this property; without it a click would send
  // nothing.
  box->setProperty(identifierProperty, text(saved.id));
  box->setChecked(saved.autoReconnect);
  // clicked: only the user's changes, never the panel's own setChecked().
  QObject::connect(box, &QAbstractButton::clicked, box, handling(view, box, toggleSavedReconnect));
  // Passing the saved record is what adds the entry for forgetting the device to the menu.
  addDeviceMenu(view, panel, saved.id, saved.name, saved);
}

// The computer and its external displays: a title, the size line and who manages it.
void displayPanel(QWidget* panel, const std::string& title, const std::string& line, const std::string& note) {
  label(panel, title, QRect(18, 10, 560, 22), titleFont, WindowColor::label());
  label(panel, line, QRect(18, 36, 590, 18), lineFont, WindowColor::secondaryLabel());
  label(panel, note, QRect(18, 56, 590, 16), noteFont, WindowColor::secondaryLabel());
}

void zoomControls(ConnectionView& view, QWidget* panel, const Device& device, bool busy) {
  label(panel, L("Zoom", "缩放"), QRect(8, 92, 90, 19), captionFont, WindowColor::secondaryLabel());
  auto* slider = new ZoomSlider(panel);
  slider->setGeometry(102, 87, 143, 26);
  // The range has to come before the value: a new slider runs from 0 to 99 and would cut a zoom of
  // 150 down to 99.
  slider->setRange(50, 200);
  slider->setTracking(true);
  slider->setValue(static_cast<int>(std::lround(PageRules::reportedZoom(view.zoomViewports(), device.id))));
  slider->setAccessibleName(text(L("Zoom", "缩放")));
  if (device.remoteZoom) {
    // Zoom needs a frame on the device's display and no operation in progress.
    slider->setEnabled(device.displayedFrame && !busy);
  } else {
    slider->setEnabled(false);
    setPlainToolTip(slider, L("Update Mirava on this device to control zoom.", "请更新接收设备上的 Mirava 以使用缩放。"));
  }
  // Only the user's moves: the view sets the value when the iPad reports its zoom.
  QObject::connect(slider, &QAbstractSlider::actionTriggered, slider, handling(view, slider, changeZoom));
  // Registered with the view so that changeZoom() can tell this slider from an earlier one and
  // update the label beside it.
  view.zoomSlider = slider;
  // Taken from the slider, not from the report, so the text matches the thumb after rounding and
  // limiting to 50 to 200.
  view.zoomLabel = makeLabel(panel, PageRules::zoomPercentText(slider->value()), QRect(249, 91, 51, 20), captionFont,
                             WindowColor::label(), TextAlignment::right);
}

void devicePanel(ConnectionView& view, QWidget* panel, const Device& device) {
  const State& state = view.state();
  const auto& screen = device.screen;
  const bool enabled = screen.has_value() && !state.busy;
  // A copy for the lambdas below: they run long after this render, when the state that device
  // refers to may have been replaced.
  const std::string id = device.id;

  // The dot and the connection text follow the name, so its width is measured and capped. A name
  // 100 wide gives w = 106, the dot at 122 and the text at 136; a long one stops at 220 and is
  // cut, with the dot at 236.
  const int w = std::min(titleFont.widthOf(device.name) + 6, 220);
  nameLabel(panel, device.name, QRect(8, 5, w, 24));
  auto* dot = new ConnectionCanvas(panel);
  dot->setGeometry(w + 16, 14, 7, 7);
  dot->setRounded(true);
  dot->setFill(device.displayedFrame ? WindowColor::systemGreen() : WindowColor::secondaryLabel());
  label(panel, PageRules::connectionText(device.mode), QRect(w + 30, 6, 174, 22), lineFont,
        WindowColor::secondaryLabel());

  // A failure takes the line at y 124 before the mirroring message, so the two do not overlap.
  const bool failed = screen && screen->phase.kind == Phase::failed;
  if (failed) {
    label(panel, L("Could not create the display", "未能创建扩展屏"), QRect(8, 124, 210, 18), lineFont,
          WindowColor::systemRed());
    auto* message = label(panel, screen->phase.message, QRect(222, 125, 430, 16), noteFont,
                          WindowColor::secondaryLabel());
    setPlainToolTip(message, screen->phase.message);
  } else if (screen && screen->degraded) {
    label(panel, L("Extended displays are unavailable; mirroring this computer.", "无法创建扩展屏，已改为镜像电脑主屏。"),
          QRect(8, 124, 640, 18), lineFont, WindowColor::secondaryLabel());
  }
  new SeparatorLine(panel, QRect(8, 36, 648, 1));

  QPointer<ConnectionView> weak(&view);
  label(panel, L("Display mode", "显示模式"), QRect(8, 54, 90, 19), captionFont, WindowColor::secondaryLabel());
  // Without a screen, Extend appears as chosen but both segments are disabled. A degraded screen
  // disables Extend alone and leaves Mirror available.
  segmentPair(view, panel, {L("Extend", "扩展"), L("Mirror", "镜像")},
              screen && screen->mode == ScreenMode::mirror ? 1 : 0, 102, 47,
              {enabled && !(screen && screen->degraded), enabled}, L("Display mode", "显示模式"), [weak, id](int i) {
                if (weak) weak->send(Action::setScreenMode(id, i == 0 ? ScreenMode::extend : ScreenMode::mirror));
              });
  label(panel, L("Quality", "画质"), QRect(346, 54, 78, 19), captionFont, WindowColor::secondaryLabel());
  segmentPair(view, panel, {L("Standard", "标清"), L("High", "高清")},
              screen && screen->quality == ScreenQuality::hd ? 1 : 0, 434, 47, {enabled, enabled},
              L("Display quality", "画质"), [weak, id](int i) {
                if (weak) weak->send(Action::setScreenQuality(id, i == 0 ? ScreenQuality::sd : ScreenQuality::hd));
              });

  // Zoom and orientation are built just for a device with a screen; mode and quality above are
  // shown without one too, but disabled.
  if (screen) {
    zoomControls(view, panel, device, state.busy);
    label(panel, L("Orientation", "屏幕方向"), QRect(346, 92, 84, 19), captionFont, WindowColor::secondaryLabel());
    segmentPair(view, panel, {L("Landscape", "横屏"), L("Portrait", "竖屏")},
                screen->orientation == ScreenOrientation::portrait ? 1 : 0, 434, 85, {enabled, enabled},
                L("Orientation", "屏幕方向"), [weak, id](int i) {
                  if (weak) {
                    weak->send(Action::setOrientation(
                        id, i == 0 ? ScreenOrientation::landscape : ScreenOrientation::portrait));
                  }
                });
  }
  if (failed) {
    auto* retry = view.addButton(panel, L("Retry", "重试"), QRect(456, 2, 72, 28), Style::normal,
                                 TextAlignment::center, captionFont, view.sending(Action::retryScreen(id)));
    retry->setAccessibleName(text(L("Retry", "重试")));
  }
  // Not tied to enabled: disconnecting stays possible while the state is busy or the device has no
  // screen.
  auto* disconnect = view.addButton(panel, L("Disconnect", "断开"), QRect(535, 2, 76, 28), Style::normal,
                                    TextAlignment::center, captionFont, view.sending(Action::disconnectDevice(id)));
  disconnect->setAccessibleName(text(L("Disconnect ", "断开 ") + device.name));
  // No saved record is passed, so a connected device's menu offers blocking but not forgetting.
  addDeviceMenu(view, panel, id, device.name, std::nullopt);

  if (screen && screen->notice) {
    auto* notice = makeLabel(panel, *screen->notice, QRect(8, 143, 640, 16), {10, FontWeight::regular},
                             WindowColor::systemOrange(), TextAlignment::left);
    notice->setSingleLineTruncatingTail();
  }
}

}  // namespace

void renderSelectedSettings(ConnectionView& view, QWidget* panel) {
  // Rebuilt from here; a slider from an earlier render no longer counts.
  view.zoomSlider = nullptr;
  view.zoomLabel = nullptr;
  const auto& selected = view.selectedScreenID();
  if (!selected) return;
  const std::string& id = *selected;
  const State& state = view.state();
  // The order matters when an id is in several lists: a connected device may also be remembered,
  // and it must get the full controls, not the offline panel. An id found nowhere leaves the panel
  // empty.
  if (const auto* device = findByID(state.devices, id)) {
    devicePanel(view, panel, *device);
  } else if (const auto* kept = findByID(state.reconnecting, id)) {
    reconnectingPanel(panel, *kept);
  } else if (const auto* saved = findByID(state.rememberedDevices, id)) {
    savedPanel(view, panel, *saved);
  } else if (id == "mac") {
    displayPanel(panel, PageRules::macTitle(state),
                 L("Main display · ", "主屏 · ") + PageRules::sizeText(state.mainDisplay),
                 L("Managed by the system. Select an iPad to change its display or quality.",
                   "由系统管理，不计入 iPad 名额。选择 iPad 可调整显示内容与画质。"));
  } else {
    // External displays are selected by their id with a prefix, so a display with the id 2 matches
    // "external:2". The prefix keeps it apart from a bare id of the same text.
    for (const auto& display : state.externalDisplays) {
      if ("external:" + display.id != id) continue;
      displayPanel(panel, display.name, L("External display · ", "外接显示器 · ") + PageRules::sizeText(display.rect),
                   L("Managed by the system. It does not count toward the Mirava device limit.",
                     "由系统管理，不计入 Mirava 设备名额。"));
      break;
    }
  }
}

void segmentPair(ConnectionView& view, QWidget* parent, const std::array<std::string, 2>& titles, int selected, int x,
                 int y, std::array<bool, 2> enabled, const std::string& label, std::function<void(int)> onSelect) {
  auto* pill = new ConnectionCanvas(parent);
  pill->setGeometry(x, y, 198, 32);
  pill->setRounded(true);
  pill->setElevated(false);
  pill->setFill(ConnectionCanvas::chrome());
  pill->setAccessibleName(text(label));
  // Both segments call the same handler, so they share one copy of it, which is freed with the
  // last button function that holds it.
  auto shared = std::make_shared<std::function<void(int)>>(std::move(onSelect));
  for (int i = 0; i < 2; ++i) {
    const auto index = static_cast<std::size_t>(i);
    const bool on = i == selected;
    // Two segments of 97 with a margin of 2 at both ends fill the pill: 2 + 97 + 97 + 2 = 198.
    // They start at 2 and 99.
    auto* button = view.addButton(pill, titles[index], QRect(i * 97 + 2, 2, 97, 28), Style::segment,
                                  TextAlignment::center, {12, on ? FontWeight::semibold : FontWeight::regular},
                                  [shared, i] {
                                    if (*shared) (*shared)(i);
                                  });
    button->setOn(on);
    button->setInChoice(true);
    button->setEnabled(enabled[index]);
    button->setAccessibleName(text(label + " " + titles[index]));  // checked while on
    // One key for both segments, such as "choice|Display mode", so it names the pair and not the
    // segment. Pairs in the same panel therefore need different labels.
    KeyboardFocus::setFocusKey(button, "choice|" + label);
  }
}

void addDeviceMenu(ConnectionView& view, QWidget* parent, const std::string& id, const std::string& name,
                   const std::optional<State::RememberedDevice>& saved) {
  auto* button = new QToolButton(parent);
  button->setGeometry(616, 2, 40, 28);
  button->setText(QStringLiteral("…"));
  button->setPopupMode(QToolButton::InstantPopup);
  button->setStyleSheet(menuButtonSheet);
  const std::string more = L("More device actions", "更多设备操作");
  button->setAccessibleName(text(L("More actions for " + name, name + " 的更多操作")));
  setPlainToolTip(button, more);

  // setMenu() does not take ownership, so the button is made the parent and the menu is deleted
  // with it.
  auto* menu = new QMenu(button);
  // QMenu does not show the tooltips of its entries unless told to, and the one on the forget
  // entry would stay hidden.
  menu->setToolTipsVisible(true);
  QAction* block = menu->addAction(text(L("Block", "禁止")));
  block->setData(text(id));
  QObject::connect(block, &QAction::triggered, block, handling(view, block, blockFromMenu));
  if (saved) {
    QAction* forget = menu->addAction(text(L("Forget device", "忘记此设备")));
    forget->setData(text(id));
    // The same rule as on the devices page: a connected device cannot be forgotten.
    forget->setEnabled(!saved->online);
    forget->setToolTip(text(L("Remove saved settings and free a device slot.", "移除已保存的设置并释放设备名额。")));
    QObject::connect(forget, &QAction::triggered, forget, handling(view, forget, forgetFromMenu));
  }
  button->setMenu(menu);
}

void toggleSavedReconnect(ConnectionView& view, QAbstractButton* checkbox) {
  if (!checkbox) return;
  // clicked arrives after the box has changed, so isChecked() is already the setting the user
  // wants.
  if (auto id = carriedID(checkbox->property(identifierProperty))) {
    view.send(Action::setAutoReconnect(*id, checkbox->isChecked()));
  }
}

void blockFromMenu(ConnectionView& view, QAction* item) {
  if (!item) return;
  if (auto id = carriedID(item->data())) view.send(Action::blockDevice(*id));
}

void forgetFromMenu(ConnectionView& view, QAction* item) {
  if (!item) return;
  if (auto id = carriedID(item->data())) view.send(Action::forgetDevice(*id));
}

void changeZoom(ConnectionView& view, QSlider* slider) {
  const auto& selected = view.selectedScreenID();
  // The action goes to whichever device is selected now, so a slider from an earlier render is
  // ignored; otherwise its position could be sent to a different device.
  if (!selected || !slider || slider != view.zoomSlider.data()) return;
  // The position the user's action has reached; the value follows it right after.
  const int value = std::clamp(slider->sliderPosition(), 50, 200);
  // The text follows the thumb at once, without waiting for the device to report its zoom.
  if (view.zoomLabel) view.zoomLabel->setText(text(PageRules::zoomPercentText(value)));
  // The limit of 200 set above fits the 255 a std::uint8_t can hold, so the cast loses nothing.
  view.send(Action::setZoom(*selected, static_cast<std::uint8_t>(value)));
}

}  // namespace mirava::DisplaySettingsPanel
