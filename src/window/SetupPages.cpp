/*
 * Builds four pages from the view's state and navigator, laying out new widgets at fixed
 * coordinates. Each render function first sets where Back leads, then adds its texts, cards and
 * buttons. The browser page first picks one of three forms: unavailable, live or waiting. Buttons
 * take their closures from view.navigating() or view.sending(), so a click goes through the view
 * and changes no widget here. The waiting spinner is the one widget the view supplies itself.
 */
#include "window/SetupPages.h"

#include <algorithm>

#include "model/AppLanguage.h"
#include "window/ConnectionCanvas.h"
#include "window/ConnectionLabel.h"
#include "window/ConnectionView.h"
#include "window/DeviceDiagram.h"
#include "window/ImageView.h"
#include "window/PageRules.h"
#include "window/PageWidgets.h"
#include "window/SpinnerView.h"

namespace mirava {

namespace {

using Page = ConnectionView::Page;
using Style = ConnectionButton::Style;
using Action = ConnectionView::Action;

constexpr WindowFont caption{11, FontWeight::regular};
constexpr WindowFont heading{21, FontWeight::semibold};
constexpr WindowFont small{12, FontWeight::regular};
constexpr WindowFont body{13, FontWeight::regular};
// For the primary buttons; the normal ones use body, which has the same size in a lighter weight.
constexpr WindowFont buttonFont{13, FontWeight::medium};

// One of the two setup cards: its version range, title and line, at inset x.
ConnectionCanvas* choiceCard(QWidget* content, QRect frame, int inset, const std::string& versions,
                             const std::string& title, const std::string& text) {
  // The inset comes off both sides: a card 558 wide with inset 20 leaves 518 for the labels, the
  // width its diagram gets too. The last label ends at 77 + 32 = 109, so what the callers add
  // starts below that, at 115.
  auto* card = PageWidgets::card(content, frame);
  const int width = frame.width() - 2 * inset;
  makeLabel(card, versions, QRect(inset, 16, width, 18), caption, WindowColor::secondaryLabel(), TextAlignment::left);
  makeLabel(card, title, QRect(inset, 42, width, 30), heading, WindowColor::label(), TextAlignment::left);
  makeLabel(card, text, QRect(inset, 77, width, 32), small, WindowColor::secondaryLabel(), TextAlignment::left);
  return card;
}

// Sets only the intro and adds no card; the way on is the Back target that renderBrowser() has
// already set.
void browserUnavailable(ConnectionView& view) {
  view.intro(L("Safari trial unavailable", "暂时无法在 Safari 中体验"),
             L("Go back and choose Show QR code to try again. You can still connect from the iPad app.",
               "请返回后再点「显示二维码」。你仍可使用 iPad App 连接。"));
}

void browserLive(ConnectionView& view) {
  const auto& state = view.state();
  // An error text takes the place of the progress line. Only without one does browserConfirmed
  // choose between showing and preparing.
  std::string subtitle = state.browserError;
  if (subtitle.empty()) {
    subtitle = state.browserConfirmed
                   ? L("Your browser is showing your computer's main display.", "浏览器正在显示电脑主屏幕。")
                   : L("Preparing the main display…", "正在准备主屏幕…");
  }
  view.intro(PageRules::browserSourceTitle(state), subtitle);
  auto* card = PageWidgets::card(view.content(), QRect(34, 122, 852, 368));
  auto* diagram = PageWidgets::diagram(card, QRect(128, 22, 596, 195));
  // The browser comes over the local network, so both browser forms fix the mode at lan whatever
  // preferredMode says.
  diagram->setMode(ConnectionMode::lan);
  // Follows browserConfirmed alone: an error shown in the subtitle does not change it.
  diagram->setActive(state.browserConfirmed);
  diagram->setMacName(state.macName);
  // Replaces the iPad name that PageWidgets::diagram() has set, since the other end is a browser
  // here.
  diagram->setDeviceName("Safari");
  diagram->setDeviceCaption(L("Browser", "浏览器"));
  diagram->setMirroring(true);
  makeLabel(card,
            L("Safari mirrors your computer's main display. It cannot be used as an extended display.",
              "Safari 只镜像电脑主屏幕，不能作为扩展副屏。"),
            QRect(30, 224, 792, 44), {15, FontWeight::regular}, WindowColor::label(), TextAlignment::center);
  view.addButton(card, L("Disconnect browser", "断开浏览器"), QRect(326, 299, 200, 35), Style::normal,
                 TextAlignment::center, body, view.sending(Action::disconnectBrowser()));
}

// The left part keeps its places in every case. The right part holds either the code or a
// placeholder in the same square at (599, 65), so nothing jumps when the code arrives.
void browserWaiting(ConnectionView& view) {
  const auto& state = view.state();
  view.intro(L("Try Mirava in Safari", "在 Safari 中体验 Mirava"),
             L("No app required. Connect both devices to the same Wi-Fi.", "无需安装 App，让两台设备连接同一 Wi-Fi。"));
  auto* card = PageWidgets::card(view.content(), QRect(34, 122, 852, 368));
  auto* diagram = PageWidgets::diagram(card, QRect(30, 34, 494, 196));
  diagram->setMode(ConnectionMode::lan);
  makeLabel(card, L("Scan to see your computer's screen.", "扫一扫，查看电脑画面。"), QRect(30, 245, 494, 30), heading,
            WindowColor::label(), TextAlignment::center);
  const std::string explanation =
      !state.browserError.empty()
          ? state.browserError
          : L("Scan with the Camera app, then open Safari.\nSafari mirrors your computer's main display.",
              "用相机扫码，在 Safari 中打开。\nSafari 会镜像电脑主屏幕。");
  makeLabel(card, explanation, QRect(30, 286, 494, 60), body, WindowColor::secondaryLabel(), TextAlignment::center);

  // All three must hold: without permission an existing code stays hidden, and without an address
  // no link is offered for copying.
  if (state.permissionGranted && state.qrImage && !state.address.empty()) {
    // The code sits in a white border of 7 pixels, 7 + 150 + 7 = 164. A scanner needs a light
    // margin to find its edge, also when the window is dark.
    auto* frame = PageWidgets::panel(card, QRect(599, 65, 164, 164), WindowColor::white(), true, true);
    auto* code = new ImageView(frame);
    code->setGeometry(7, 7, 150, 150);
    code->setImage(state.qrImage);
    code->setAccessibleName(QString::fromStdString(L("Browser trial QR code", "浏览器体验二维码")));
    view.addButton(card, L("Copy trial link", "复制体验链接"), QRect(583, 247, 196, 28), Style::link,
                   TextAlignment::center, small, view.sending(Action::copyURL()));
    // The placeholder below uses the same square, so going on would cover the code.
    return;
  }
  auto* placeholder = PageWidgets::panel(card, QRect(599, 65, 164, 164), ConnectionCanvas::chrome(), true, false);
  PageWidgets::symbol(placeholder, "lock.display", QRect(58, 31, 48, 48), WindowColor::systemBlue());
  // The texts start as the case without permission and are replaced once it is granted. An overdue
  // link has to be tested before the plain preparing case, which would otherwise catch it as well.
  // With permission, no image and linkOverdue() false, the page says "Preparing your link…".
  const bool allowed = state.permissionGranted;
  std::string placeholderText = L("Screen recording\naccess needed", "需要开启\n录屏权限");
  std::string side = L("Allow screen recording below\nto show your QR code.", "开启下方的录屏权限\n即可显示二维码。");
  if (allowed && view.linkOverdue()) {
    placeholderText = L("No local network\naddress", "没有局域网地址");
    side = L("Connect this computer to Wi-Fi\nor a network cable.", "请将电脑连接 Wi-Fi\n或网线。");
  } else if (allowed) {
    placeholderText = L("Preparing your link…", "正在准备体验链接…");
    side = L("Your QR code will appear here.", "二维码准备好后会显示在这里。");
  }
  makeLabel(placeholder, placeholderText, QRect(10, 96, 144, 46), small, WindowColor::secondaryLabel(),
            TextAlignment::center);
  // Centred under the square: 569 + 224 / 2 and 599 + 164 / 2 are both 681.
  makeLabel(card, side, QRect(569, 247, 224, 48), small, WindowColor::secondaryLabel(), TextAlignment::center);
}

// A rounded pill of the chrome colour, centred in a card `cardWidth` wide.
ConnectionCanvas* pill(QWidget* card, int cardWidth, int y, int width, int height) {
  // In a card 660 wide, a pill of 400 starts at 130. An odd remainder rounds down, so a pill of
  // 401 has 129 pixels on its left and 130 on its right. A width above cardWidth would make x
  // negative.
  return PageWidgets::panel(card, QRect((cardWidth - width) / 2, y, width, height), ConnectionCanvas::chrome(), true,
                            false);
}

}  // namespace

void renderSetup(ConnectionView& view) {
  view.back(Page::store);
  view.intro(L("More setup options", "更多设置选项"),
             L("Choose the installation option for your iPad.", "按你的 iPad 系统版本，选择安装方式。"));
  QWidget* content = view.content();

  // The cards span 34 to 592 and 606 to 886, a gap of 14. Together they are as wide as the single
  // 852-pixel card of the browser page, so changing one width means moving the other card.
  auto* newer = choiceCard(content, QRect(34, 132, 558, 354), 20, L("iPadOS 15 and later", "iPadOS 15 及以上"),
                           L("Install the iPad app", "安装 iPad App"),
                           L("Open Mirava on your iPad, then choose this computer.", "安装后打开 App，选择这台电脑即可连接。"));
  PageWidgets::diagram(newer, QRect(20, 115, 518, 174))->setMode(view.state().preferredMode);
  // Leads to the same page as Back does here.
  view.addButton(newer, L("Installation guide", "安装说明"), QRect(20, 303, 184, 36), Style::primary,
                 TextAlignment::center, buttonFont, view.navigating(Page::store));

  auto* older = choiceCard(content, QRect(606, 132, 280, 354), 17, L("Below iPadOS 15", "iOS 15 以下"),
                           L("Install with a cable", "通过电脑安装"),
                           L("Use a data cable, or Safari with no installation.", "数据线安装，或用免安装的 Safari 网页版。"));
  auto* tablet = PageWidgets::diagram(older, QRect(17, 115, 246, 174));
  // This way of installing needs a cable, so the mode is fixed, while the diagram in the other
  // card follows the preferred mode.
  tablet->setMode(ConnectionMode::usb);
  tablet->setTabletOnly(true);
  view.addButton(older, L("Connect a cable", "连接数据线"), QRect(17, 303, 170, 36), Style::normal,
                 TextAlignment::center, body, view.navigating(Page::legacy));

  view.addButton(content, L("Find your iOS version", "不知道系统版本？"), QRect(34, 506, 240, 26), Style::link,
                 TextAlignment::left, small, view.navigating(Page::version));
}

// Back is set before the branches so that all three forms share it. The failure is tested first
// and therefore wins even while the navigator still has a browser presented.
void renderBrowser(ConnectionView& view) {
  view.back(view.navigator().browserReturnPage());
  if (view.state().browserServiceFailed) {
    browserUnavailable(view);
  } else if (view.navigator().browserPresented()) {
    browserLive(view);
  } else {
    browserWaiting(view);
  }
}

void renderPairing(ConnectionView& view) {
  const auto& state = view.state();
  // While a further iPad is being added, Back leads to the connected page instead of home.
  view.back(view.navigator().addingIPad() ? Page::connected : Page::home);
  QWidget* content = view.content();
  makeLabel(content, L("Connect your iPad", "连接你的 iPad"), QRect(40, 52, 840, 42), {29, FontWeight::bold},
            WindowColor::label(), TextAlignment::center);

  // Used for the card and again by pill() for centring, so the two cannot drift apart.
  constexpr int cardWidth = 660;
  auto* card = PageWidgets::card(content, QRect(130, 111, cardWidth, 450));
  PageWidgets::diagram(card, QRect(80, 24, 500, 190))->setMode(state.preferredMode);
  makeLabel(card, L("Open Mirava on your iPad and choose", "在 iPad 上打开 Mirava，然后选择"), QRect(24, 222, 612, 28),
            {18, FontWeight::regular}, WindowColor::label(), TextAlignment::center);

  const std::string mac = PageRules::macTitle(state);
  const WindowFont nameFont{23, FontWeight::semibold};
  // The pill grows with the name up to 520 pixels. A name 200 wide gives a pill of 260 and a label
  // of 211, leaving 11 spare. A name 600 wide is held at 520 with a label of 471, and its end is
  // cut.
  const int nameWidth = std::min(520, nameFont.widthOf(mac) + 60);
  auto* namePill = pill(card, cardWidth, 260, nameWidth, 49);
  PageWidgets::symbol(namePill, "laptopcomputer", QRect(14, 14, 21, 21), WindowColor::label());
  auto* name = makeLabel(namePill, mac, QRect(42, 9, nameWidth - 49, 32), nameFont, WindowColor::label(),
                         TextAlignment::left);
  name->setSingleLineTruncatingTail();
  // Gives the whole name where the label has cut it.
  setPlainToolTip(name, mac);

  // Only lan has a text of its own; the other modes share the one about Wi-Fi and Bluetooth.
  const std::string waiting =
      state.preferredMode == ConnectionMode::lan
          ? L("Waiting for iPad · Use the same Wi-Fi network", "正在等待 iPad 发起连接 · 请连接同一 Wi-Fi")
          : L("Waiting for iPad · Keep Wi-Fi and Bluetooth on", "正在等待 iPad 发起连接 · 请开启无线局域网和蓝牙");
  // The label starts at 32, right of the spinner, and ends 8 before the edge. A text 300 wide
  // gives a pill of 350 and a label of 310, so it has 10 pixels to spare.
  const int waitingWidth = body.widthOf(waiting) + 50;
  auto* waitingPill = pill(card, cardWidth, 340, waitingWidth, 34);
  // Comes from the view instead of being made here. As a child of the pill it would be deleted
  // with it, so it must be given another parent before the pill goes if it is to be used again.
  SpinnerView* spinner = view.waitingSpinner();
  spinner->setParent(waitingPill);
  spinner->setGeometry(12, 10, 14, 14);
  spinner->setAccessibleName(QString::fromStdString(L("Waiting for the iPad to connect", "正在等待 iPad 连接")));
  // Qt hides a widget when its parent changes, so it has to be shown again after setParent().
  spinner->show();
  makeLabel(waitingPill, waiting, QRect(32, 8, waitingWidth - 40, 20), body, WindowColor::secondaryLabel(),
            TextAlignment::left);

  // The pill above ends at 374 and this text runs from 391 to 439 within the card's 450, so
  // opening the help moves nothing else.
  if (view.navigator().helpExpanded()) {
    makeLabel(card,
              L("Keep Mirava open on both devices. In the iPad device list, refresh and select this computer. Approve the "
                "connection on your computer if asked.",
                "在两台设备上保持 Mirava 打开。在 iPad 设备列表刷新并选择这台电脑，如有提示，请在电脑上允许连接。"),
              QRect(35, 391, 590, 48), body, WindowColor::secondaryLabel(), TextAlignment::center);
  }
}

void renderVersion(ConnectionView& view) {
  // Both the setup page and the settings lead here, so the navigator supplies the page to return
  // to.
  view.back(view.navigator().helpReturnPage());
  view.intro(L("Find your iPadOS version", "查看 iPad 的系统版本"),
             L("Choose the installation option for your iPad.", "按系统版本选择安装方式。"));
  auto* card = PageWidgets::card(view.content(), QRect(185, 145, 550, 305));
  auto* tablet = PageWidgets::diagram(card, QRect(175, 12, 200, 85));
  // Only the tablet matters here, so no connection mode is set on this diagram.
  tablet->setTabletOnly(true);
  makeLabel(card, L("Settings → General → About → Software Version", "设置 → 通用 → 关于本机 → 软件版本"),
            QRect(26, 101, 498, 45), {15, FontWeight::medium}, WindowColor::label(), TextAlignment::center);
  makeLabel(card,
            L("iPadOS 15 and later: use the iPad app setup.\nBelow iPadOS 15: install with a computer and cable, or use "
              "Safari with no installation.",
              "iPadOS 15 及以上：使用 iPad App 安装方式。\niOS 15 以下：通过电脑和数据线安装，或用免安装的 Safari 网页版。"),
            QRect(26, 165, 498, 62), body, WindowColor::secondaryLabel(), TextAlignment::center);
  // The two buttons span 26 to 266 and 284 to 524, which leaves 26 pixels at either side of the
  // 550-pixel card.
  view.addButton(card, L("View iPad app setup", "查看 iPad App 安装方式"), QRect(26, 240, 240, 36), Style::primary,
                 TextAlignment::center, buttonFont, view.navigating(Page::store));
  view.addButton(card, L("Set up with a cable", "用数据线安装"), QRect(284, 240, 240, 36), Style::normal,
                 TextAlignment::center, body, view.navigating(Page::legacy));
}

}  // namespace mirava
