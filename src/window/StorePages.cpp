/*
 * Lays out two pages at fixed coordinates in the view's content widget: the QR code page, for a
 * first iPad or a further one, and the display-ready page. Both set the back target before
 * drawing, then place texts and buttons according to the view's state. The buttons carry callbacks
 * that send an action or navigate, so the pages keep no state of their own. The ready page takes
 * its wording from the display mode and the device list and leaves the strip near the bottom to
 * deviceSummary.
 */
#include "window/StorePages.h"

#include <QPointer>

#include "model/AppLanguage.h"
#include "window/ConnectionCanvas.h"
#include "window/ConnectionLabel.h"
#include "window/ConnectionView.h"
#include "window/DeviceDiagram.h"
#include "window/ImageView.h"
#include "window/PageRules.h"
#include "window/PageWidgets.h"

namespace mirava {

namespace {

using Page = ConnectionView::Page;
using Style = ConnectionButton::Style;
using Action = ConnectionView::Action;
using Device = ConnectionView::Device;

// Shared by the link buttons and the hint lines of both pages, so these change size together.
constexpr WindowFont small{12, FontWeight::regular};

// The separator appears only between two non-empty parts, so a missing part never leaves a
// dangling dot.
std::string joinedNonEmpty(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + " · " + second;
}

void qrCode(ConnectionView& view) {
  // The margins add up to the page width: 328 + 264 + 328 = 920, as 34 + 852 + 34 does for the
  // titles. A square moved off 328 would no longer sit centred under them.
  auto* frame = PageWidgets::panel(view.content(), QRect(328, 174, 264, 264), WindowColor::white(), true, true);
  auto* code = new ImageView(frame);
  // A border of 7 remains on all four sides of the code: 7 + 250 + 7 = 264.
  code->setGeometry(7, 7, 250, 250);
  code->setImage(view.state().setupQRImage);
  code->setAccessibleName(QString::fromStdString(L("Mirava setup QR code", "Mirava 设置二维码")));
  makeLabel(view.content(), L("Scan to open Mirava or view installation options", "扫码打开 Mirava 或查看安装方式"),
            QRect(150, 458, 620, 24), {14, FontWeight::regular}, WindowColor::secondaryLabel(), TextAlignment::center);
  view.addButton(view.content(), L("Copy website link", "复制网页链接"), QRect(350, 492, 220, 28), Style::link,
                 TextAlignment::center, small, view.sending(Action::copySetupLink()));
}

// Takes the same square as the code, so the texts above and the buttons below need not move. Its
// link sits at 458, where qrCode has the scan hint.
void qrUnavailable(ConnectionView& view) {
  auto* panel =
      PageWidgets::panel(view.content(), QRect(328, 174, 264, 264), ConnectionCanvas::chrome(), true, false);
  PageWidgets::symbol(panel, "doc.text", QRect(108, 76, 48, 48), WindowColor::systemBlue());
  makeLabel(panel, L("QR code unavailable", "二维码暂不可用"), QRect(20, 150, 224, 25), {15, FontWeight::regular},
            WindowColor::label(), TextAlignment::center);
  view.addButton(view.content(), L("Open setup guide", "查看设置引导"), QRect(330, 458, 260, 32), Style::link,
                 TextAlignment::center, small, view.sending(Action::openStore()));
}

// The one device's name, or "2 iPads".
std::string deviceLabel(const std::vector<Device>& devices) {
  // An empty list would be labelled "0 iPads"; renderStoreReady returns before it could ask for
  // that.
  if (devices.size() == 1) return devices.front().name;
  const std::string count = std::to_string(devices.size());
  return L(count + " iPads", count + " 台 iPad");
}

// The connected devices, or the browser when only a browser is watching;
// decided on the state at the moment of the press.
std::function<void()> openConnected(ConnectionView& view) {
  // The callback is kept by a button and runs later, so it holds a QPointer, which turns null when
  // the view is destroyed; the press then does nothing.
  QPointer<ConnectionView> weak(&view);
  return [weak] {
    if (!weak) return;
    const auto& state = weak->state();
    // The browser page needs both an empty device list and a browser visit. With neither devices
    // nor a visit, the connected page is chosen as well.
    weak->navigate(!state.devices.empty() || !state.browserVisit ? Page::connected : Page::browser);
  };
}

// The strip describes the first device even when several are connected: with three, the small line
// reads "3 devices connected" above the first one's name and connection. The list must not be
// empty, since front() has no meaning then.
void deviceSummary(ConnectionView& view) {
  const auto& state = view.state();
  const Device& device = state.devices.front();
  auto* panel = PageWidgets::panel(view.content(), QRect(34, 528, 852, 57), ConnectionCanvas::chrome(), true, false);
  // A product name other than exactly "iPhone", an empty one included, is shown as an iPad.
  const bool phone = device.productName() == "iPhone";
  const std::string kind = phone ? "iPhone" : "iPad";
  PageWidgets::symbol(panel, phone ? "iphone" : "ipad.landscape", QRect(24, 14, 30, 30), WindowColor::systemBlue());
  const std::string count = std::to_string(state.devices.size());
  const std::string first = state.devices.size() == 1 ? L("Connected " + kind, "已连接的 " + kind)
                                                      : L(count + " devices connected", "已连接 " + count + " 台设备");
  makeLabel(panel, first, QRect(76, 7, 420, 18), {11, FontWeight::regular}, WindowColor::secondaryLabel(),
            TextAlignment::left);
  makeLabel(panel, device.name, QRect(76, 27, 420, 23), {16, FontWeight::semibold}, WindowColor::label(),
            TextAlignment::left);
  makeLabel(panel, PageRules::connectionText(device.mode) + L(" · Connected", " · 已连接"), QRect(512, 20, 314, 24),
            {14, FontWeight::regular}, WindowColor::systemGreen(), TextAlignment::right);
  // The button belongs to the content, not the panel, because it lies below the panel's lower
  // edge: 528 + 57 = 585, and the button starts at 595. Without device information its text is
  // just the link words.
  view.addButton(view.content(), joinedNonEmpty(device.information(), L("View connected device", "查看连接设备")),
                 QRect(34, 595, 852, 30), Style::link, TextAlignment::center, small, openConnected(view));
}

struct ReadyTexts {
  std::string title;
  std::string subtitle;
};

// The label goes into the subtitle as given, so it may be a device name or a count such as "2
// iPads".
ReadyTexts readyTexts(DisplayMode mode, const std::string& label) {
  switch (mode) {
    case DisplayMode::extended:
      return {L("Your display is ready.", "副屏已就绪。"),
              L(label + " is connected. Drag a window over to start using it.",
                label + " 已连接，把电脑上的窗口拖过去就能使用。")};
    case DisplayMode::mirrorFallback:
      return {L("Mirroring this computer.", "正在镜像这台电脑。"),
              L(label + " shows your computer's main display.", label + " 显示的是电脑主屏画面。")};
    // The idle mode leaves the switch for the texts below it. As there is no default label, a
    // compiler that checks switches over enums can point out a mode added later.
    case DisplayMode::idle: break;
  }
  return {L("Preparing your display…", "正在准备画面…"), L(label + " is connected.", label + " 已连接。")};
}

}  // namespace

void renderStore(ConnectionView& view) {
  const auto& state = view.state();
  // Read once, so the back target, the title and the subtitle agree on whether this is a first
  // iPad or a further one.
  const bool adding = view.navigator().addingIPad();
  view.back(adding ? Page::connected : Page::home);
  QWidget* content = view.content();
  makeLabel(content, adding ? L("Scan with another iPad", "用另一台 iPad 扫码") : L("Scan with your iPad to get started", "用 iPad 扫码，开始设置"),
            QRect(34, 65, 852, 42), {29, FontWeight::bold}, WindowColor::label(), TextAlignment::center);
  makeLabel(content,
            adding ? L("Your connected displays keep running. Keep this window open.", "已连接的屏幕继续显示，保持这个窗口打开。")
                   : L("Use your iPad’s Camera to scan the code. Keep this window open.", "用 iPad 相机扫描二维码，保持这个窗口打开。"),
            QRect(90, 119, 740, 26), {15, FontWeight::regular}, WindowColor::secondaryLabel(), TextAlignment::center);

  // Both the image and the link are required, because the page with the code also offers to copy
  // the link. One without the other gives the unavailable panel.
  if (state.setupQRImage && !state.setupLink.empty()) {
    qrCode(view);
  } else {
    qrUnavailable(view);
  }

  view.addButton(content, L("Already installed? View connection steps", "已安装？查看连接方法"), QRect(300, 539, 320, 38),
                 Style::primary, TextAlignment::center, {13, FontWeight::medium}, view.navigating(Page::pairing));
  // The two links span 290 to 630, centred on the page's middle at 460, with a gap of 20 between
  // them.
  view.addButton(content, L("More setup options", "更多设置选项"), QRect(290, 594, 180, 26), Style::link,
                 TextAlignment::center, small, view.navigating(Page::setup));
  view.addButton(content, L("Setup help", "设置帮助"), QRect(490, 594, 140, 26), Style::link, TextAlignment::center,
                 small, view.navigating(Page::version));
  makeLabel(content,
            L("When the app requests a connection, you can approve it here.", "App 发起连接请求后，你可以在这里允许连接。"),
            QRect(90, 637, 740, 20), small, WindowColor::secondaryLabel(), TextAlignment::center);
}

void renderStoreReady(ConnectionView& view) {
  const auto& state = view.state();
  // Has to stay ahead of the front() calls here and in deviceSummary, which need at least one
  // device.
  if (state.devices.empty()) return;  // the render dispatch shows the setup QR page then
  view.back(Page::home);
  QWidget* content = view.content();
  const std::string label = deviceLabel(state.devices);
  const std::string information = state.devices.front().information();

  const ReadyTexts texts = readyTexts(state.displayMode, label);
  makeLabel(content, texts.title, QRect(34, 84, 852, 44), {29, FontWeight::bold}, WindowColor::label(),
            TextAlignment::center);
  makeLabel(content, texts.subtitle, QRect(34, 132, 852, 26), {16, FontWeight::regular},
            WindowColor::secondaryLabel(), TextAlignment::center);

  auto* diagram = PageWidgets::diagram(content, QRect(200, 168, 520, 230));
  // The side is set for an extended display alone; in the other modes the diagram keeps its own
  // default.
  if (state.displayMode == DisplayMode::extended) diagram->setArrangedSide(DockSide::right);
  diagram->setActive(PageRules::displayActive(view.page(), state));
  diagram->setMacName(PageRules::macTitle(state));
  diagram->setDeviceName(label);
  // Empty information gets substitute words in the caption, whereas the accessible name drops it
  // and is the label alone.
  diagram->setDeviceCaption(information.empty() ? L("Connected device", "已连接设备") : information);
  diagram->setAccessibleName(QString::fromStdString(joinedNonEmpty(label, information)));

  view.addButton(content, L("View connected iPad", "查看已连接的 iPad"), QRect(317, 414, 286, 46), Style::primary,
                 TextAlignment::center, {17, FontWeight::semibold}, openConnected(view));
  makeLabel(content,
            state.displayMode == DisplayMode::extended
                ? L("You can change each iPad's display and quality anytime.", "随时可以逐台调整显示内容和画质。")
                : L("You can change the quality anytime.", "随时可以调整画面质量。"),
            QRect(34, 482, 852, 22), small, WindowColor::secondaryLabel(), TextAlignment::center);
  deviceSummary(view);
  view.addButton(content, L("Set up another iPad", "为另一台 iPad 设置"), QRect(303, 639, 220, 24), Style::link,
                 TextAlignment::center, small, view.navigating(Page::setup));
}

}  // namespace mirava
