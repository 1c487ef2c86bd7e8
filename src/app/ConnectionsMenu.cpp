/*
 * Turns a snapshot of the connection state into lines of text and shows them as a submenu of
 * inactive items. connectionMenuLines() builds the lines without touching the menu; update()
 * compares them with the last ones it took and refills the menu only on a difference. The
 * comparison is on finished text, so lines in another language count as a change too.
 */
#include "app/ConnectionsMenu.h"

#include <QAction>
#include <QMenu>

#include "model/AppLanguage.h"

namespace mirava {

std::string transportName(ConnectionMode mode) {
  switch (mode) {
    case ConnectionMode::direct:
      return L("Wireless Direct", "无线直连");
    case ConnectionMode::lan:
      return L("Local Network", "局域网连接");
    case ConnectionMode::usb:
      return "USB";
  }
  return {};
}

std::vector<std::string> connectionMenuLines(const ConnectionSummary& summary) {
  std::vector<std::string> lines;
  if (summary.running) {
    lines.push_back(L("Display ready", "副屏已准备好"));
  } else if (summary.captureAccess) {
    lines.push_back(L("Ready to connect", "等待设备连接"));
  } else {
    lines.push_back(L("Waiting for screen recording access", "等待录屏权限"));
  }
  if (summary.browserVisitActive) lines.push_back(L("Safari preview connected", "Safari 试用已连接"));
  for (const auto& device : summary.devices) lines.push_back(device.name + " · " + transportName(device.mode));
  if (summary.devices.empty()) lines.push_back(L("No iPad app connected", "暂无 iPad App 连接"));
  if (summary.running && summary.liveScreens >= 1) {
    lines.push_back(std::to_string(summary.liveScreens) + L(" display(s) live", " 块屏幕画面就绪"));
  }
  return lines;
}

std::string menuTitle(const std::string& text) {
  std::string title;
  title.reserve(text.size());
  for (char c : text) {
    // Doubled, since Qt shows "&&" as one "&": a device named "A&B" becomes "A&&B".
    if (c == '&') title += '&';
    title += c;
  }
  return title;
}

ConnectionsMenu::ConnectionsMenu() : menu_(new QMenu(QString::fromStdString(title()))) {}

// The QPointer turns null if Qt deletes the menu first, so it is not deleted twice.
ConnectionsMenu::~ConnectionsMenu() { delete menu_.data(); }

std::string ConnectionsMenu::title() { return L("Connections", "连接信息"); }

bool ConnectionsMenu::update(const std::vector<std::string>& lines) {
  // connectionMenuLines() gives at least its state line, so after forget() its lines differ from
  // the empty signature.
  if (lines == signature_) return false;
  signature_ = lines;
  if (!menu_) return true;
  menu_->clear();
  for (const auto& line : lines) {
    // Information only: an item without a command shows as inactive.
    QAction* item = menu_->addAction(QString::fromStdString(menuTitle(line)));
    item->setEnabled(false);
  }
  return true;
}

}  // namespace mirava
