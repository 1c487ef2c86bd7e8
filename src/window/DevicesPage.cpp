/*
 * Builds the page from the view's current state as two cards, one below the other. renderDevices()
 * sets the way back and the introduction first; then devicesCard() and declinedCard() return their
 * bottom edges, which place the next card and finally set the content height. Rows are laid out in
 * card coordinates, the cards in content coordinates. The buttons hold actions made from the row's
 * device, and nothing here changes the state itself.
 */
#include "window/DevicesPage.h"

#include <QDateTime>
#include <QLocale>
#include <algorithm>

#include "model/AppLanguage.h"
#include "model/DeviceRegistry.h"
#include "window/ConnectionCanvas.h"
#include "window/ConnectionLabel.h"
#include "window/ConnectionView.h"
#include "window/PageWidgets.h"
#include "window/SeparatorLine.h"

namespace mirava {

namespace {

using Page = ConnectionView::Page;
using Style = ConnectionButton::Style;
using Action = ConnectionView::Action;
using RememberedDevice = ConnectionView::State::RememberedDevice;

constexpr int rowHeight = 64;
constexpr int declinedRowHeight = 42;
constexpr WindowFont buttonFont{13, FontWeight::regular};

void nameLabel(QWidget* card, const std::string& name, QRect frame, WindowFont font) {
  makeLabel(card, name, frame, font, WindowColor::label(), TextAlignment::left)->setSingleLineTruncatingTail();
}

// Every row has the same buttons; each is named with its device, as a
// listener hears one button at a time.
void nameFor(ConnectionButton* button, const RememberedDevice& device) {
  button->setAccessibleName(QString::fromStdString(button->title() + " " + device.name));
}

void rowButtons(ConnectionView& view, QWidget* card, const RememberedDevice& device, int y) {
  // A blocked device can just be unblocked, so its row stops here. Both layouts end at the same
  // right edge: 420 + 104 and 452 + 72 are both 524, the end of the separator.
  if (device.blocked) {
    nameFor(view.addButton(card, L("Unblock", "解除禁止"), QRect(420, y, 104, 30), Style::normal,
                           TextAlignment::center, buttonFont, view.sending(Action::unblockDevice(device.id))),
            device);
    return;
  }
  const std::string reconnect = device.autoReconnect ? L("Turn off auto-reconnect", "取消自动重连")
                                                     : L("Turn on auto-reconnect", "开启自动重连");
  // The action carries the opposite of the setting as drawn, fixed at this render, so it does what
  // the title says.
  nameFor(view.addButton(card, reconnect, QRect(236, y, 142, 30), Style::link, TextAlignment::center,
                         {12, FontWeight::regular},
                         view.sending(Action::setAutoReconnect(device.id, !device.autoReconnect))),
          device);
  nameFor(view.addButton(card, L("Block", "禁止"), QRect(386, y, 58, 30), Style::normal, TextAlignment::center,
                         buttonFont, view.sending(Action::blockDevice(device.id))),
          device);
  auto* remove = view.addButton(card, L("Remove", "清理"), QRect(452, y, 72, 30), Style::normal,
                                TextAlignment::center, buttonFont, view.sending(Action::forgetDevice(device.id)));
  nameFor(remove, device);
  // A connected device has to be disconnected before it can be removed. The reason is given both
  // as tooltip and as accessible description, since a disabled button does not explain itself.
  // Blocking stays possible while connected.
  if (device.online) {
    remove->setEnabled(false);
    remove->setToolTip(QString::fromStdString(L("Disconnect this iPad first.", "请先断开这台 iPad。")));
    remove->setAccessibleDescription(remove->toolTip());
  }
}

// Returns the card's bottom in the content.
int devicesCard(ConnectionView& view) {
  const auto& devices = view.state().rememberedDevices;
  // Blocked devices are listed below but do not count: five entries with two blocked read as 3
  // remembered.
  const std::string used = std::to_string(
      std::count_if(devices.begin(), devices.end(), [](const RememberedDevice& d) { return !d.blocked; }));
  const std::string limit = std::to_string(DeviceRegistry::maxRecords);
  // The minimum matters for the empty list, where 96 would become 150 to hold the message; one
  // device already needs 64 + 96 = 160, two need 224.
  const int height = std::max(static_cast<int>(devices.size()) * rowHeight + 96, 150);
  auto* card = PageWidgets::card(view.content(), QRect(185, 150, 550, height));
  makeLabel(card, L("Remembered: " + used + " · Limit: " + limit, "已记住 " + used + " 台 · 名额 " + limit + " 台"),
            QRect(26, 18, 498, 22), {13, FontWeight::semibold}, WindowColor::label(), TextAlignment::left);
  if (devices.empty()) {
    makeLabel(card, L("No remembered or blocked devices.", "没有已记住或已禁止的设备。"), QRect(26, 60, 498, 22),
              {13, FontWeight::regular}, WindowColor::secondaryLabel(), TextAlignment::left);
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const RememberedDevice& device = devices[i];
    const int top = 56 + rowHeight * static_cast<int>(i);
    new SeparatorLine(card, QRect(26, top - 8, 498, 1));
    nameLabel(card, device.name, QRect(26, top + 4, 204, 22), {14, FontWeight::medium});
    std::string status = device.online ? L("Connected", "已连接") : L("Offline", "离线");
    WindowColor color = WindowColor::secondaryLabel();
    // Blocked replaces the connection status, whether or not the device is online.
    if (device.blocked) {
      status = L("Blocked", "已禁止");
      color = WindowColor::systemOrange();
    }
    makeLabel(card, status, QRect(26, top + 28, 204, 18), {11, FontWeight::regular}, color, TextAlignment::left);
    rowButtons(view, card, device, top + 8);
  }
  return 150 + height;
}

int declinedCard(ConnectionView& view, int top) {
  const auto& declined = view.state().declinedDevices;
  // An empty list still reserves one row for its message: 42 + 54 = 96. Three entries give 3 × 42
  // + 54 = 180.
  const int height = std::max(static_cast<int>(declined.size()), 1) * declinedRowHeight + 54;
  auto* card = PageWidgets::card(view.content(), QRect(185, top, 550, height));
  makeLabel(card, L("Declined requests", "曾拒绝的设备"), QRect(26, 14, 498, 22), {13, FontWeight::semibold},
            WindowColor::label(), TextAlignment::left);
  if (declined.empty()) {
    makeLabel(card, L("No declined requests.", "暂无拒绝记录。"), QRect(26, 46, 498, 22), {12, FontWeight::regular},
              WindowColor::secondaryLabel(), TextAlignment::left);
  }
  for (std::size_t j = 0; j < declined.size(); ++j) {
    const int y = 46 + declinedRowHeight * static_cast<int>(j);
    new SeparatorLine(card, QRect(26, y - 6, 498, 1));
    nameLabel(card, declined[j].name, QRect(26, y, 230, 22), {13, FontWeight::regular});
    makeLabel(card, declinedText(declined[j].date), QRect(264, y, 260, 22), {12, FontWeight::regular},
              WindowColor::secondaryLabel(), TextAlignment::right);
  }
  return top + height;
}

}  // namespace

std::string declinedText(std::chrono::system_clock::time_point date) {
  // The clock's tick length depends on the platform, so the time is converted to the milliseconds
  // QDateTime expects. QDateTime then shows it in local time, in the system locale's format, while
  // the words before it come from L().
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  const QDateTime moment = QDateTime::fromMSecsSinceEpoch(milliseconds);
  return L("Last declined: ", "最近拒绝：") + QLocale::system().toString(moment, QLocale::ShortFormat).toStdString();
}

void renderDevices(ConnectionView& view) {
  // Part of the settings sheet: Escape goes back to it.
  view.back(Page::settings);
  const std::string limit = std::to_string(DeviceRegistry::maxRecords);
  view.intro(L("Remembered devices", "已记住的设备"),
             L("Pairing slots on this computer: " + limit +
                   ". Remove one to free a slot; blocking disconnects it and stops it from connecting again.",
               "这台电脑的配对名额为 " + limit + " 台。清理后空出名额；禁止会立即断开并不再允许它连接。"));
  const int devicesBottom = devicesCard(view);
  const int declinedBottom = declinedCard(view, devicesBottom + 18);
  // Grows the content when the cards need it and does not go below its present height. With both
  // lists empty the cards end at 150 + 150 = 300 and 318 + 96 = 414, so at least 438 is asked for.
  view.setContentHeight(std::max(view.content()->height(), declinedBottom + 24));
}

}  // namespace mirava
