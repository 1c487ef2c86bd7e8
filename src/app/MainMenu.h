#pragma once
// The main window's menu bar: the application menu (settings, the three
// update commands, quit) and a standard Edit menu. build() empties the bar
// and fills it afresh in the current language, reusing the update items.
// Main thread only; the shell calls build() at launch and after a language change.

#include <QPointer>
#include <functional>

class QMenu;
class QMenuBar;

namespace mirava {

class UpdateCommands;

class MainMenu {
 public:
  struct Hooks {
    std::function<void()> showSettings;
    // Unset: the application quits.
    std::function<void()> quit;
  };

  // The bar belongs to the window; the commands must outlive the menu.
  MainMenu(QMenuBar* bar, UpdateCommands& updates, Hooks hooks);
  MainMenu(const MainMenu&) = delete;
  MainMenu& operator=(const MainMenu&) = delete;

  void build();
  QMenuBar* bar() const { return bar_; }
  QMenu* applicationMenu() const { return applicationMenu_; }
  QMenu* editMenu() const { return editMenu_; }

 private:
  void buildApplicationMenu();
  void buildEditMenu();

  QPointer<QMenuBar> bar_;
  UpdateCommands& updates_;
  Hooks hooks_;
  QPointer<QMenu> applicationMenu_;
  QPointer<QMenu> editMenu_;
};

}  // namespace mirava
