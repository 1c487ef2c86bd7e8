#pragma once
// Makes a window Qt's active window at once, without asking a window manager
// (the tests' X servers may have none). Qt 6.5 deprecated the call in favour
// of activateWindow(), which only asks and answers later.

#include <QApplication>
#include <QWidget>

namespace mirava::test {

inline void makeActiveWindow(QWidget* window) {
  QT_WARNING_PUSH
  QT_WARNING_DISABLE_DEPRECATED
  QApplication::setActiveWindow(window);
  QT_WARNING_POP
}

}  // namespace mirava::test
