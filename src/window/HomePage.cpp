/*
 * Builds the welcome page in the view's content widget, placing each piece at fixed coordinates as
 * one call runs from top to bottom. The heading, diagram and buttons come first, then two helpers
 * add the Safari panel and the privacy line underneath. Texts and labels are settled while
 * rendering. The link under the main button and the Safari button carry callbacks that run later,
 * so they hold the view through a weak pointer and look at it again when pressed.
 */
#include "window/HomePage.h"

#include <QPointer>

#include "model/AppLanguage.h"
#include "window/ConnectionCanvas.h"
#include "window/ConnectionLabel.h"
#include "window/ConnectionView.h"
#include "window/DeviceDiagram.h"
#include "window/PageWidgets.h"
#include "window/SeparatorLine.h"

namespace mirava {

namespace {

using Page = ConnectionView::Page;
using Style = ConnectionButton::Style;

// Where "Already set up? Connect" leads, read at the moment of the press.
Page connectTarget(const ConnectionView& view) {
  // Adding another iPad wins over existing connections: with one device connected and addingIPad()
  // true, the press still leads to pairing.
  if (view.state().devices.empty() || view.navigator().addingIPad()) return Page::pairing;
  return Page::connected;
}

void safariPanel(ConnectionView& view) {
  // The rectangles of the children below are relative to this panel, not to the page, so the panel
  // can be moved without touching them.
  auto* panel = PageWidgets::panel(view.content(), QRect(34, 565, 852, 64), ConnectionCanvas::chrome(), true, false);
  // No application lookup here: Safari is shown by its symbol.
  PageWidgets::symbol(panel, "safari", QRect(24, 13, 38, 38), WindowColor::systemBlue());
  new SeparatorLine(panel, QRect(81, 17, 1, 30));
  makeLabel(panel, L("Try in Safari", "在 Safari 中体验"), QRect(100, 12, 492, 23), {15, FontWeight::semibold},
            WindowColor::label(), TextAlignment::left);
  makeLabel(panel, L("No iPad app required. Use the same Wi-Fi.", "无需安装 iPad App，连接同一 Wi-Fi 即可。"),
            QRect(100, 37, 492, 19), {12, FontWeight::regular}, WindowColor::secondaryLabel(), TextAlignment::left);
  // The callback belongs to a button and may run after this function has returned. QPointer turns
  // null when the view is destroyed, which a captured reference would not reveal.
  QPointer<ConnectionView> weak(&view);
  view.addButton(panel, L("Show QR code", "显示二维码"), QRect(656, 18, 156, 28), Style::link, TextAlignment::right,
                 {14, FontWeight::regular}, [weak] {
                   if (!weak) return;
                   // The page changes first, so the browser page shows when the viewer starts.
                   weak->navigate(Page::browser);
                   // Tested a second time because navigate() has run in between and the view is
                   // not assumed to have outlived it.
                   if (weak) weak->send(ConnectionView::Action::browserPreview());
                 });
  PageWidgets::symbol(panel, "chevron.right", QRect(816, 26, 12, 12), WindowColor::systemBlue());
}

void privacyLine(ConnectionView& view) {
  const std::string text =
      L("Video stays between your devices and never goes through a server", "画面只在你的设备之间传输，不经过服务器");
  const WindowFont font{11, FontWeight::regular};
  // Measured rather than fixed, since the two languages give different lengths. The 6 extra pixels
  // leave the label a little slack.
  const int width = font.widthOf(text) + 6;
  // The 18 covers the 12 pixel shield and a 6 pixel gap, so icon and text are centred as one
  // block. With content 920 wide and a width of 406, x is 248 and the text starts at 266.
  const int x = static_cast<int>((view.content()->width() - width - 18) * 0.5);
  PageWidgets::symbol(view.content(), "shield", QRect(x, 654, 12, 12), WindowColor::secondaryLabel());
  makeLabel(view.content(), text, QRect(x + 18, 652, width, 17), font, WindowColor::secondaryLabel(),
            TextAlignment::left);
}

}  // namespace

void renderHome(ConnectionView& view) {
  QWidget* content = view.content();
  makeLabel(content, L("Your iPad. More room to work.", "你的 iPad，更大的工作空间。"), QRect(34, 31, 852, 44),
            {32, FontWeight::bold}, WindowColor::label(), TextAlignment::center);
  makeLabel(content, L("Use your iPad as a second display for your computer.", "让 iPad 成为电脑的第二块屏幕。"),
            QRect(34, 82, 852, 28), {17, FontWeight::regular}, WindowColor::secondaryLabel(), TextAlignment::center);

  // The diagram and both buttons share the headings' centre line at x 460 (135 + 650 / 2, 315 +
  // 290 / 2, 300 + 320 / 2), so a change of width needs a matching change of x.
  auto* diagram = PageWidgets::diagram(content, QRect(135, 128, 650, 270));
  diagram->setHero(true);
  diagram->setAccessibleName(QString::fromStdString(L("Preview: a computer with project notes and an iPad with a to-do list",
                                                      "效果预览：电脑显示项目笔记，iPad 显示待办清单")));

  view.addButton(content, L("Set up your iPad", "设置你的 iPad"), QRect(315, 450, 290, 44), Style::primary,
                 TextAlignment::center, {17, FontWeight::semibold}, view.navigating(Page::store));

  // The wording is fixed for this render, while the destination is worked out again by
  // connectTarget() on the press.
  const std::string second = view.state().devices.empty() ? L("Already set up? Connect", "已经设置好了？连接")
                                                          : L("View connected iPad", "查看已连接的 iPad");
  QPointer<ConnectionView> weak(&view);
  view.addButton(content, second, QRect(300, 503, 320, 30), Style::link, TextAlignment::center,
                 {14, FontWeight::regular}, [weak] {
                   if (weak) weak->navigate(connectTarget(*weak));
                 });

  safariPanel(view);
  privacyLine(view);
}

}  // namespace mirava
