/*
 * Draws one of two layouts for an iPad on a cable, chosen by the major version of its system.
 * renderUSB() picks the device, parses the version and hands over to the Safari layout or the app
 * layout. The device comes from the current state when one is attached and otherwise from the
 * navigator's memory, so the app layout can stay up and show a waiting status after the cable is
 * pulled.
 */
#include "window/LegacyPage.h"

#include <QPointer>
#include <algorithm>
#include <optional>

#include "model/AppLanguage.h"
#include "window/ConnectionCanvas.h"
#include "window/ConnectionLabel.h"
#include "window/ConnectionView.h"
#include "window/DeviceDiagram.h"
#include "window/PageRules.h"
#include "window/PageWidgets.h"
#include "window/SpinnerView.h"

namespace mirava {

namespace {

using Page = ConnectionView::Page;
using Style = ConnectionButton::Style;
using Action = ConnectionView::Action;
using USBDevice = ConnectionView::USBDevice;

constexpr WindowFont buttonFont{13, FontWeight::medium};
// Right edge of the status text in panel coordinates: the card is 852 wide and keeps a margin of
// 28.
constexpr int statusRight = 824;

// The cable-attached iPad of the state, else the last one seen.
struct PageDevice {
  USBDevice device;
  bool attached = false;
};

// With several iPads attached, the first in the list speaks for the page. The attached flag
// records which source was used and later drives the status wording and the spinner.
std::optional<PageDevice> pageDevice(const ConnectionView& view) {
  const auto& attached = view.state().usbDevices;
  if (!attached.empty()) return PageDevice{attached.front(), true};
  if (const auto& last = view.navigator().lastUSBDevice()) return PageDevice{*last, false};
  return std::nullopt;
}

void safariVariant(ConnectionView& view) {
  view.intro(L("Use your older iPad with Safari", "用 Safari 接收旧 iPad 画面"),
             L("On iOS 12–14, connect to the same Wi-Fi to mirror your computer’s main screen.",
               "iOS 12–14 可连到同一 Wi-Fi，通过 Safari 镜像电脑主屏。"));
  QPointer<ConnectionView> weak(&view);
  view.addButton(view.content(), L("Open Safari setup", "打开 Safari 设置"), QRect(34, 126, 210, 38), Style::primary,
                 TextAlignment::center, buttonFont, [weak] {
                   if (!weak) return;
                   weak->navigate(Page::browser);
                   // The view is tested again because navigate() ran after the first test.
                   if (weak) weak->send(Action::browserPreview());
                 });
  view.addButton(view.content(), L("Older iPad guide", "旧 iPad 使用指南"), QRect(264, 126, 210, 38), Style::link,
                 TextAlignment::center, {12, FontWeight::regular}, view.sending(Action::legacyGuide()));
}

// "USB · Device detected" right-aligned against x 824, its cable icon to the
// left, and the spinner left of that while the cable is out.
void cableStatus(ConnectionView& view, QWidget* panel, bool attached) {
  const std::string word = attached ? L("Device detected", "已检测到设备") : L("Reconnect USB", "请重新连接");
  const std::string text = "USB · " + word;
  const WindowFont font{11, FontWeight::regular};
  // The icon and spinner are placed leftwards from this width, so they follow the text. For a
  // measured 150 it is 154: the label starts at x 670, the icon at 646 and the spinner at 626. The
  // cap of 240 limits how far they can be pushed left.
  const int width = std::min(240, font.widthOf(text) + 4);
  PageWidgets::symbol(panel, "cable.connector", QRect(statusRight - width - 24, 20, 16, 16),
                      WindowColor::secondaryLabel());
  if (!attached) {
    // The spinner is obtained from the view and moved into this panel. Order matters: setParent()
    // hides a widget and moves it to the origin, so the geometry is set afterwards and show()
    // comes last.
    SpinnerView* spinner = view.waitingSpinner();
    spinner->setParent(panel);
    spinner->setGeometry(statusRight - width - 44, 21, 14, 14);
    spinner->setAccessibleName(
        QString::fromStdString(L("Waiting for the USB cable to be reconnected", "正在等待重新连接数据线")));
    spinner->show();
  }
  makeLabel(panel, text, QRect(statusRight - width, 18, width, 25), font, WindowColor::secondaryLabel(),
            TextAlignment::right);
}

void appVariant(ConnectionView& view, const PageDevice& page) {
  view.intro(L("Install the iPad app", "安装 iPad App"),
             L("This iPad supports the iPadOS 15 and later setup.", "这台 iPad 适用 iPadOS 15 及以上的安装方式。"));
  auto* panel = PageWidgets::card(view.content(), QRect(34, 114, 852, 351));
  // The fallback name serves both the header line and the diagram, so the two agree.
  const std::string name = page.device.name.empty() ? L("Your iPad", "你的 iPad") : page.device.name;
  const std::string version = page.device.systemVersion;
  makeLabel(panel, version.empty() ? name : name + " · " + version, QRect(28, 18, 480, 22), {12, FontWeight::regular},
            WindowColor::secondaryLabel(), TextAlignment::left);
  cableStatus(view, panel, page.attached);

  // Centred in the card like the button below: 166 + 520 / 2 and 308 + 236 / 2 both give 426, half
  // of 852.
  auto* diagram = PageWidgets::diagram(panel, QRect(166, 44, 520, 140));
  diagram->setMode(ConnectionMode::usb);
  diagram->setDeviceName(name);

  makeLabel(panel, L("Use the current iPad installation guide", "请使用 iPad App 安装说明"), QRect(28, 184, 796, 28),
            {19, FontWeight::semibold}, WindowColor::label(), TextAlignment::center);
  makeLabel(panel,
            L("Your iPad does not need the older-system installation path.\nAfter installation, just connect.",
              "这台 iPad 不需要使用旧系统安装流程。\n安装完成后即可连接。"),
            QRect(42, 225, 768, 44), {13, FontWeight::regular}, WindowColor::secondaryLabel(), TextAlignment::center);
  view.addButton(panel, L("Go to app installation", "前往 App 安装说明"), QRect(308, 290, 236, 36), Style::primary,
                 TextAlignment::center, buttonFont, view.navigating(Page::store));
}

}  // namespace

void renderUSB(ConnectionView& view) {
  view.back(Page::setup);
  const auto page = pageDevice(view);
  // No device and an unreadable version both end as an empty value, which selects the Safari
  // layout below.
  const auto major = page ? PageRules::majorVersion(page->device.systemVersion) : std::nullopt;
  // "15.2" gives 15 and the app layout, "14.8" gives 14 and Safari. A major version exists only if
  // page does, so dereferencing page in the other branch is valid.
  if (!major || *major < 15) {
    safariVariant(view);
  } else {
    appVariant(view, *page);
  }
}

}  // namespace mirava
