/*
 * Builds what the header and footer bars show from the view's current state, as child widgets of
 * the bars. The header is laid out from the right: the width of the status text or request button
 * places the dot, and the dot places the permission warning. The footer picks its contents by
 * page. Nothing is kept here between renders, so a change of state shows only once the bars are
 * drawn again. Clicks go back to the view, through handlers it makes or lambdas that hold it
 * weakly.
 */
#include "window/ConnectionBars.h"

#include <algorithm>

#include "model/AppLanguage.h"
#include "window/AccessibleWidget.h"
#include "window/ConnectionCanvas.h"
#include "window/ConnectionLabel.h"
#include "window/ConnectionView.h"
#include "window/DirectSignalView.h"
#include "window/ImageView.h"
#include "window/PageRules.h"
#include "window/SeparatorLine.h"

namespace mirava::ConnectionBars {

namespace {

using Page = ConnectionView::Page;
using Style = ConnectionButton::Style;

constexpr WindowFont small{12, FontWeight::regular};
// A link button draws its title 5 points in from each side.
constexpr int linkTitlePadding = 10;

ImageView* symbolView(QWidget* parent, const std::string& name, QRect frame, WindowColor tint) {
  auto* view = new ImageView(parent);
  view->setGeometry(frame);
  view->setSymbol(name, std::move(tint));
  return view;
}

// With no device and no browser visit, nothing is connected. The count appears only while a
// request is pending: two devices and a request give "2 iPads connected", the same two without one
// give "Connected" or "Preparing display".
std::string headerStatus(const ConnectionView& view) {
  const auto& state = view.state();
  if (!state.connectionRequest || state.devices.empty()) {
    if (state.devices.empty() && !state.browserVisit) return L("Not connected", "未连接");
    return PageRules::displayActive(view.page(), state) ? L("Connected", "已连接") : L("Preparing display", "正在准备画面");
  }
  const std::string n = std::to_string(state.devices.size());
  if (state.devices.size() == 1) return L("1 iPad connected", "已连接 1 台 iPad");
  return L(n + " iPads connected", "已连接 " + n + " 台 iPad");
}

// dotX is the left edge of the status dot. The button ends 8 points before it and grows leftwards
// with its title.
void permissionWarning(ConnectionView& view, int dotX) {
  const auto& state = view.state();
  // Asking again cannot help where the desktop lets no program record it.
  const std::string title =
      !state.limitation.empty()   ? L("This desktop's screen cannot be captured", "无法捕获此桌面的屏幕")
      : state.permissionRequested ? L("Screen recording is off · Open Settings", "录屏权限未开启 · 去开启")
                                  : L("Authorization required to use Mirava", "必须授权才能使用");
  // A link with a symbol gives 23 points to the image and its gap, so 33 leaves 10 spare. A title
  // of 200 makes 233; with dotX at 700 the button runs from 459 to 692.
  const int width = small.widthOf(title) + 33;
  auto* button = view.addButton(view.header(), title, QRect(dotX - width - 8, 11, width, 26), Style::link,
                                TextAlignment::center, small, view.sending(ConnectionView::Action::permission()));
  button->setLinkColor(WindowColor::systemRed());
  button->setSymbol("exclamationmark.triangle");
  button->setAccessibleDescription(
      QString::fromStdString(L("Open screen recording in the desktop's settings", "打开桌面设置里的录屏权限")));
}

void settingsButton(ConnectionView& view) {
  QPointer<ConnectionView> weak(&view);
  auto* button = view.addButton(view.header(), "", QRect(868, 9, 30, 30), Style::icon, TextAlignment::center,
                                {13, FontWeight::regular}, [weak] {
                                  // The weak pointer makes a click that outlives the view do
                                  // nothing.
                                  if (weak) weak->toggleSettings();
                                });
  button->setSymbol("gearshape");
  button->setAccessibleName(QString::fromStdString(L("Settings", "设置")));
  button->setAccessibleDescription(QString::fromStdString(L("Settings", "设置")));
}

// The Screen Recording button, or the connection line with its mode symbol.
void connectionLine(ConnectionView& view) {
  const auto& state = view.state();
  QWidget* bar = view.footer();
  // Without the permission the button stands in for the connection line, and the function returns
  // before a status is worked out.
  if (!state.permissionGranted) {
    auto* button = view.addButton(bar, L("Allow screen recording", "开启录屏权限"), QRect(684, 20, 212, 36),
                                  Style::primary, TextAlignment::center, {13, FontWeight::medium},
                                  view.sending(ConnectionView::Action::permission()));
    const std::string& entry = state.permissionEntry;
    // Chosen in order: a known limitation, then the general explanation when there is no entry
    // name, else the advice that names the entry.
    const std::string help =
        !state.limitation.empty() ? state.limitation
        : entry.empty()
            ? L("Mirava needs Screen Recording to create the virtual display. The system may ask for permission; "
                "screen content never leaves your devices.",
                "Mirava 需要录屏权限来创建虚拟显示器。系统可能弹出授权请求；画面不会离开你的设备。")
            : L("Mirava needs Screen Recording to create the virtual display. KDE Plasma allows it only for a program "
                "that an installed desktop entry names, and no " + entry +
                    " names this copy of Mirava: install Mirava, or start it with make run.",
                "Mirava 需要录屏权限来创建虚拟显示器。KDE Plasma 只允许已安装的桌面文件所指定的程序录屏，而没有 " + entry +
                    " 指定这份 Mirava：请安装 Mirava，或用 make run 启动。");
    setPlainToolTip(button, help);
    button->setAccessibleDescription(QString::fromStdString(help));
    return;
  }
  const bool onBrowser = view.page() == Page::browser;
  const std::string source = onBrowser ? "Safari" : PageRules::connectionText(PageRules::actualMode(view.page(), state));
  bool active = false;
  std::string status = L("Waiting for connection", "等待连接");
  // Devices count only off the browser page, a browser visit on any page. With one device and no
  // visit, the browser page still reads "Safari · Waiting for connection".
  if ((!onBrowser && !state.devices.empty()) || state.browserVisit) {
    active = true;
    status = PageRules::displayActive(view.page(), state) ? L("Connected", "已连接")
                                                          : L("Preparing display", "正在准备画面");
  }
  const std::string line = source + " · " + status;
  // The text ends at 896 and the symbol starts 24 points before the text. A line measuring 150
  // gives width 154: symbol from 718 to 735, text from 742. At the cap of 267 the text starts at
  // 629.
  const int width = std::min(267, small.widthOf(line) + 4);

  // The browser page counts as lan, which gives the wifi symbol below, as does any mode but direct
  // and usb.
  const ConnectionMode mode = onBrowser ? ConnectionMode::lan : PageRules::actualMode(view.page(), state);
  const QRect symbolFrame(872 - width, 29, 17, 17);
  if (mode == ConnectionMode::direct) {
    (new DirectSignalView(bar))->setGeometry(symbolFrame);
  } else {
    symbolView(bar, mode == ConnectionMode::usb ? "cable.connector" : "wifi", symbolFrame,
               WindowColor::secondaryLabel());
  }
  makeLabel(bar, line, QRect(896 - width, 28, width, 20), small,
            active ? WindowColor::systemGreen() : WindowColor::secondaryLabel(), TextAlignment::right);
}

void pairingFooter(ConnectionView& view) {
  QPointer<ConnectionView> weak(&view);
  view.addButton(view.footer(), L("No app? Scan to try Safari ›", "未安装 App？改用 Safari 扫码体验 ›"),
                 QRect(24, 23, 300, 30), Style::link, TextAlignment::left, small, [weak] {
                   if (!weak) return;
                   weak->navigate(Page::browser);
                   // Checked once more, in case the navigation has ended the view.
                   if (weak) weak->send(ConnectionView::Action::browserPreview());
                 });
  const std::string help =
      view.navigator().helpExpanded() ? L("Hide help", "收起帮助") : L("Connection problems?", "连接遇到问题？");
  view.addButton(view.footer(), help, QRect(680, 23, 216, 30), Style::link, TextAlignment::right, small, [weak] {
    if (weak) weak->toggleHelp();
  });
}

// The links keep their frames' right edges and grow leftwards when a title
// needs more room; the privacy note takes the room left of them, a point
// smaller when its line would still not fit.
void displaysFooter(ConnectionView& view) {
  QWidget* bar = view.footer();
  const bool allowShown = !view.state().permissionGranted;
  const std::string allow = L("Allow screen recording", "开启录屏权限");
  const std::string displays = L("Open Displays settings", "打开显示器设置");
  const int displaysWidth = std::max(124, small.widthOf(displays) + linkTitlePadding);
  // Zero once the permission is granted, so the note gains the link's room without a case of its
  // own.
  const int allowWidth = allowShown ? std::max(117, small.widthOf(allow) + linkTitlePadding) : 0;
  // Worked out from the right. Titles measuring 150 and 100 give widths of 160 and 117, so this
  // link starts at 751, the other at 634, and the note gets 634 - 268 = 366.
  const int displaysX = 911 - displaysWidth;
  const int noteWidth = displaysX - allowWidth - 268;

  symbolView(bar, "shield", QRect(248, 9, 14, 14), WindowColor::secondaryLabel());
  const std::string note = L("Video stays between your devices and never goes through a server",
                             "画面只在你的设备之间传输，不经过服务器") +
                           L(" · positions saved", " · 位置自动记忆");
  makeLabel(bar, note, QRect(268, 6, noteWidth, 20), WindowFont{11, FontWeight::regular}.fitting(note, noteWidth, 10),
            WindowColor::secondaryLabel(), TextAlignment::left);
  if (allowShown) {
    view.addButton(bar, allow, QRect(displaysX - allowWidth, 3, allowWidth, 26), Style::link, TextAlignment::center,
                   small, view.sending(ConnectionView::Action::permission()));
  }
  view.addButton(bar, displays, QRect(displaysX, 3, displaysWidth, 26), Style::link, TextAlignment::right, small,
                 view.sending(ConnectionView::Action::openDisplaySettings()));
}

void browserFooter(ConnectionView& view) {
  QWidget* bar = view.footer();
  makeLabel(bar, L("Display content", "显示内容"), QRect(24, 28, 94, 20), {12, FontWeight::medium},
            WindowColor::label(), TextAlignment::left);
  // Level with its caption: the two read as one line.
  makeLabel(bar, PageRules::browserSourceTitle(view.state()), QRect(120, 28, 505, 35), small,
            WindowColor::secondaryLabel(), TextAlignment::left);
}

}  // namespace

void renderHeader(ConnectionView& view) {
  const auto& state = view.state();
  QWidget* bar = view.header();
  // The window manager draws the title-bar buttons above the window, not in
  // it: the mark starts at the bar's margin, with no slot kept for them.
  // The product name beside it says all the icon does.
  setAccessibilityHidden(symbolView(bar, "TitlebarIconTemplate", QRect(24, 14, 34, 20), WindowColor::label()), true);
  makeLabel(bar, "Mirava", QRect(66, 12, 160, 25), {18, FontWeight::semibold}, WindowColor::label(),
            TextAlignment::left);

  const std::string status = headerStatus(view);
  // On the verification page the button would lead to the page already shown, so the status text
  // takes its place.
  const bool requestButton = state.connectionRequest && view.page() != Page::verification;
  // 157 must match the width of the button's frame below, which ends at 839 as the text does.
  const int width = requestButton ? 157 : small.widthOf(status) + 4;
  // 17 is the dot's own 7 points and a gap of 10. With the request button, 839 - 157 - 17 = 665:
  // the dot ends at 672 and the button starts at 682.
  const int dotX = 839 - width - 17;
  auto* dot = new ConnectionCanvas(bar);
  dot->setGeometry(dotX, 21, 7, 7);
  dot->setRounded(true);
  // The colour follows the display alone, so the dot is not green beside "Preparing display".
  dot->setFill(PageRules::displayActive(view.page(), state) ? WindowColor::systemGreen()
                                                            : WindowColor::secondaryLabel());
  if (requestButton) {
    view.addButton(bar, L("Connection request", "连接请求"), QRect(682, 12, 157, 25), Style::link,
                   TextAlignment::right, small, view.navigating(Page::verification));
  } else {
    makeLabel(bar, status, QRect(839 - width, 15, width, 20), small, WindowColor::secondaryLabel(),
              TextAlignment::right);
  }
  // Needs dotX, so it has to follow the measuring of the status.
  if (!state.permissionGranted) permissionWarning(view, dotX);
  settingsButton(view);
  new SeparatorLine(bar, QRect(0, 47, bar->width(), 1));
}

void renderFooter(ConnectionView& view) {
  QWidget* bar = view.footer();
  // On the connected page the line starts at 224 and the contents at 248, the same 24 points in as
  // on the pairing and browser pages.
  const int left = view.page() == Page::connected ? 224 : 0;
  new SeparatorLine(bar, QRect(left, 0, bar->width() - left, 1));
  switch (view.page()) {
    case Page::pairing: pairingFooter(view); return;
    case Page::connected: displaysFooter(view); return;
    case Page::browser:
      browserFooter(view);
      connectionLine(view);
      return;
    // A page with no case of its own gets the connection line.
    default: connectionLine(view); return;
  }
}

}  // namespace mirava::ConnectionBars
