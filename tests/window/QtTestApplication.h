#pragma once
// The one QApplication of the window tests, made on first use with the
// platform the test environment names (offscreen), so widget tests can run in
// any order beside the plain ones. It lives until the process ends.

#include <QApplication>

namespace mirava::test {

inline QApplication& qtTestApplication() {
  static int argc = 1;
  static char name[] = "window_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* application = [] {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *application;
}

}  // namespace mirava::test
