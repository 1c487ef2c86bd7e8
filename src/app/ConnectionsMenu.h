#pragma once
// The "Connections" submenu of the menu-bar item: the rule that makes its
// lines in the current language, and the menu that is rebuilt only when they
// change. Main thread only; the shell's refresh feeds it.

#include <QPointer>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/ConnectionMode.h"

class QMenu;

namespace mirava {

// What the submenu's lines are made of.
struct ConnectionSummary {
  struct Device {
    std::string name;
    ConnectionMode mode = ConnectionMode::lan;
  };
  bool running = false;
  bool captureAccess = false;
  bool browserVisitActive = false;  // the frame store's active visit is present
  std::vector<Device> devices;      // in the native server's order
  int liveScreens = 0;              // screens whose phase is live
};

std::string transportName(ConnectionMode mode);
std::vector<std::string> connectionMenuLines(const ConnectionSummary& summary);

// A menu title showing `text` literally: "&" would mark a shortcut letter.
std::string menuTitle(const std::string& text);

// The submenu itself, made once. update() rebuilds its items only when the
// lines differ from the last ones; forget() makes the next update rebuild.
class ConnectionsMenu {
 public:
  ConnectionsMenu();
  ~ConnectionsMenu();
  ConnectionsMenu(const ConnectionsMenu&) = delete;
  ConnectionsMenu& operator=(const ConnectionsMenu&) = delete;

  // True when the items were rebuilt.
  bool update(const std::vector<std::string>& lines);
  void forget() { signature_.clear(); }
  const std::vector<std::string>& signature() const { return signature_; }
  // "Connections" / "连接信息" in the current language.
  static std::string title();
  QMenu* menu() const { return menu_; }

 private:
  QPointer<QMenu> menu_;
  std::vector<std::string> signature_;
};

}  // namespace mirava
