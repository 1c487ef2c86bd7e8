#pragma once
// The running program's composition: the real ports over the display
// session, the X desktop, the browser viewer and the connection window; the
// Qt main queue; wake and display-change watchers; SIGINT/SIGTERM; and the
// main window. run() owns all of it for the life of the event loop, and quits
// only after every screen has been stopped. Main thread only.

#include <memory>

#include "app/AppDelegate.h"

class QApplication;

namespace mirava {

class SingleInstance;

// Ports over the real components, usable without the window (tests build a
// delegate on them with their own window port).
class DisplaySession;

struct SystemPorts {
  // The session itself, for the window actions that reach its native server and screens.
  std::shared_ptr<DisplaySession> display;
  std::shared_ptr<DisplaySessionPort> session;
  std::shared_ptr<DesktopPort> desktop;
  ShellServices services;
};
SystemPorts makeSystemPorts();

class DisplayWatch;

// Display changes the X server reports reach the delegate's debounce.
void connectDisplayChanges(DisplayWatch& monitor, std::weak_ptr<AppDelegate> delegate);

class SystemShell {
 public:
  // Builds everything, launches, runs the event loop and tears down; the exit
  // code. A later launch's request through `instance` (when given) brings the
  // main window to the front.
  static int run(QApplication& application, SingleInstance* instance = nullptr);
};

}  // namespace mirava
