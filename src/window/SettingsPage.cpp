#include "window/SettingsPage.h"

#include <QFontMetricsF>
#include <QPointer>
#include <cmath>

#include "model/AppLanguage.h"
#include "window/AccessibleWidget.h"
#include "window/ButtonRowContent.h"
#include "window/ConnectionCanvas.h"
#include "window/ConnectionLabel.h"
#include "window/ConnectionView.h"
#include "window/PageWidgets.h"
#include "window/PopUpButton.h"
#include "window/SeparatorLine.h"
#include "window/SwitchControl.h"

namespace mirava {

namespace {

using Page = ConnectionView::Page;
using Style = ConnectionButton::Style;
using Action = ConnectionView::Action;

constexpr WindowFont rowFont{15, FontWeight::regular};
constexpr WindowFont columnHeading{19, FontWeight::semibold};

void setAccessibleLabel(QWidget* widget, const std::string& text) {
  widget->setAccessibleName(QString::fromStdString(text));
}

// Back to the page the settings were opened from, read at the moment of the click.
std::function<void()> returning(ConnectionView& view) {
  QPointer<ConnectionView> weak(&view);
  return [weak] {
    if (weak) weak->navigate(weak->navigator().previousPage());
  };
}

// The pop-up sends its action on every choice, also of the item already chosen.
PopUpButton* popUp(ConnectionView& view, QWidget* parent, QRect frame, const std::vector<std::string>& items,
                   int selected, const std::string& accessibleLabel, Action (*actionFor)(int index)) {
  auto* menu = new PopUpButton(parent, items, selected);
  menu->setGeometry(frame);
  setAccessibleLabel(menu, accessibleLabel);
  QPointer<ConnectionView> weak(&view);
  QObject::connect(menu, &QComboBox::activated, menu, [weak, actionFor](int index) {
    if (weak) weak->send(actionFor(index));
  });
  return menu;
}

SwitchControl* toggle(ConnectionView& view, QWidget* parent, QRect frame, bool on, const std::string& accessibleLabel,
                      Action (*actionFor)(bool on)) {
  auto* control = new SwitchControl(parent);
  control->setGeometry(frame);
  control->setChecked(on);
  setAccessibleLabel(control, accessibleLabel);
  QPointer<ConnectionView> weak(&view);
  // clicked: only the user's flips, never the page's own setChecked().
  QObject::connect(control, &QAbstractButton::clicked, control, [weak, actionFor](bool checked) {
    if (weak) weak->send(actionFor(checked));
  });
  return control;
}

void preferences(ConnectionView& view, QWidget* column) {
  const auto& state = view.state();
  makeLabel(column, L("Preferences", "偏好设置"), QRect(23, 19, 300, 28), columnHeading, WindowColor::label(),
            TextAlignment::left);

  const std::string connection = L("Default connection", "默认连接方式");
  makeLabel(column, connection, QRect(23, 72, 240, 23), rowFont, WindowColor::label(), TextAlignment::left);
  makeLabel(column, L("Changes apply to the next connection", "修改后用于下一次连接"), QRect(23, 98, 242, 34),
            {12, FontWeight::regular}, WindowColor::secondaryLabel(), TextAlignment::left);
  // This computer has no direct (Wi-Fi peer-to-peer) link. The first choice
  // is still stored and told to iPads as "direct"; with no direct address
  // advertised, an iPad comes over the local network or a cable, whichever
  // it finds.
  popUp(view, column, QRect(280, 76, 200, 30), {L("Automatic (default)", "自动（默认）"), L("Local network", "局域网连接")},
        state.preferredMode == ConnectionMode::lan ? 1 : 0, connection, [](int index) {
          return Action::connectionMode(index != 0 ? ConnectionMode::lan : ConnectionMode::direct);
        });

  // Named by its label, which carries both languages, so a reader lost in
  // the other language still finds it.
  const std::string language = L("Language / 语言", "语言 / Language");
  makeLabel(column, language, QRect(23, 156, 240, 23), rowFont, WindowColor::label(), TextAlignment::left);
  popUp(view, column, QRect(280, 154, 200, 30), {L("English (default)", "English（默认）"), "简体中文"},
        state.language == AppLanguage::english ? 0 : 1, language, [](int index) {
          return Action::language(index != 0 ? AppLanguage::simplifiedChinese : AppLanguage::english);
        });

  // The status item sits in the tray of the desktop's panel.
  const std::string menuBar = L("Show in the panel's tray", "在面板托盘中显示");
  makeLabel(column, menuBar, QRect(23, 222, 394, 26), rowFont, WindowColor::label(), TextAlignment::left);
  toggle(view, column, QRect(426, 220, 54, 26), state.showMenuBar, menuBar, &Action::menuBar);

  const std::string updates = L("Check for updates automatically", "自动检查更新");
  makeLabel(column, updates, QRect(23, 282, 394, 26), rowFont, WindowColor::label(), TextAlignment::left);
  toggle(view, column, QRect(426, 280, 54, 26), state.autoUpdates, updates, &Action::autoUpdates);

  for (int y : {137, 201, 263, 324}) new SeparatorLine(column, QRect(20, y, 460, 1));
}

// One row of the management column: a button with its icon, title and chevron.
ConnectionButton* managementRow(ConnectionView& view, QWidget* column, int y, const std::string& title,
                                const std::string& icon, std::function<void()> closure) {
  auto* button = view.addButton(column, title, QRect(20, y, 300, 56), Style::management, TextAlignment::left,
                                {15, FontWeight::semibold}, std::move(closure));
  setAccessibleLabel(button, title);
  auto* row = new ButtonRowContent(button);
  row->setGeometry(button->rect());
  PageWidgets::symbol(row, icon, QRect(8, 17, 23, 23), WindowColor::label());
  PageWidgets::symbol(row, "chevron.right", QRect(282, 21, 14, 14), WindowColor::secondaryLabel());
  return button;
}

void management(ConnectionView& view, QWidget* column) {
  makeLabel(column, L("Management", "管理"), QRect(22, 19, 285, 28), columnHeading, WindowColor::label(),
            TextAlignment::left);
  // Four rows one under the other: no slot is kept for a fifth.
  managementRow(view, column, 60, L("Remembered devices…", "已记住的设备…"), "display", view.navigating(Page::devices));
  auto* recording = managementRow(view, column, 126, L("Screen recording", "录屏权限"), "video",
                                  view.sending(Action::permission()));
  const std::string value = view.state().permissionGranted ? L("On", "已开启") : L("Off", "未开启");
  auto* row = recording->findChild<ButtonRowContent*>();
  // On the title's baseline, though smaller.
  const WindowFont valueFont{13, FontWeight::regular};
  const int valueTop =
      static_cast<int>(std::lround(recording->titleBaseline() - QFontMetricsF(valueFont.font()).ascent()));
  makeLabel(row, value, QRect(188, valueTop, 86, 22), valueFont, WindowColor::secondaryLabel(), TextAlignment::right);
  setAccessibleValue(recording, value);
  managementRow(view, column, 190, L("Check for updates…", "检查更新…"), "arrow.triangle.2.circlepath",
                view.sending(Action::checkUpdates()));
  managementRow(view, column, 254, L("Setup help", "设置帮助"), "questionmark.circle", view.navigating(Page::version));
  for (int y : {123, 187, 251}) new SeparatorLine(column, QRect(20, y, 300, 1));
}

}  // namespace

void renderSettings(ConnectionView& view) {
  auto* card = PageWidgets::card(view.content(), QRect(38, 54, 844, 562));
  makeLabel(card, L("Settings", "设置"), QRect(24, 21, 420, 32), {24, FontWeight::semibold}, WindowColor::label(),
            TextAlignment::left);
  const std::string close = L("Close settings", "关闭设置");
  auto* closeButton = view.addButton(card, "", QRect(795, 20, 30, 30), Style::icon, TextAlignment::center,
                                     {13, FontWeight::regular}, returning(view));
  closeButton->setSymbol("xmark");
  setAccessibleLabel(closeButton, close);

  auto* left = PageWidgets::panel(card, QRect(1, 74, 502, 426), ConnectionCanvas::background(), false, false);
  auto* right = PageWidgets::panel(card, QRect(503, 74, 340, 426), ConnectionCanvas::chrome(), false, false);
  new SeparatorLine(card, QRect(503, 74, 1, 426));
  new SeparatorLine(card, QRect(0, 74, 844, 1));
  new SeparatorLine(card, QRect(0, 500, 844, 1));

  const std::string done = L("Done", "完成");
  auto* doneButton = view.addButton(card, done, QRect(724, 513, 104, 34), Style::normal, TextAlignment::center,
                                    {13, FontWeight::regular}, returning(view));
  setAccessibleLabel(doneButton, done);
  // Return and Escape both leave the sheet as Done does.
  view.setDefaultButton(doneButton);
  view.setCancelButton(doneButton);

  preferences(view, left);
  management(view, right);
}

}  // namespace mirava
