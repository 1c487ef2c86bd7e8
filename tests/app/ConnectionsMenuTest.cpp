// The connections submenu's lines in both languages, and the menu rebuilt
// only when they change.

#include "app/ConnectionsMenu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "model/AppLanguage.h"
#include "window/MemoryDefaultsScope.h"
#include "window/QtTestApplication.h"

namespace mirava {
namespace {

using Lines = std::vector<std::string>;

// One summary with the lines expected of it in each language; the name only labels a failure.
struct LineCase {
  const char* name;
  ConnectionSummary summary;
  Lines english;
  Lines chinese;
};

TEST(ConnectionsMenuTest, LinesInBothLanguages) {
  // This test ends with Chinese set, while the rebuild test expects an English title without
  // choosing a language, so each opens a scope of its own.
  test::MemoryDefaultsScope scope;
  ConnectionSummary idle;
  ConnectionSummary ready;
  ready.captureAccess = true;
  ConnectionSummary running;
  running.running = true;
  running.captureAccess = true;
  running.browserVisitActive = true;
  // Two devices share a name but not a mode: each must keep its own line, in this order.
  running.devices = {{"Ann's iPad", ConnectionMode::direct}, {"Pad", ConnectionMode::lan}, {"Pad", ConnectionMode::usb}};
  running.liveScreens = 2;
  // Copied from ready, so it is not running, and its live screen must add no line.
  ConnectionSummary notRunningWithLive = ready;
  notRunningWithLive.liveScreens = 1;
  ConnectionSummary runningNoLive = running;
  runningNoLive.liveScreens = 0;
  runningNoLive.browserVisitActive = false;
  runningNoLive.devices = {};

  // The full case gives six lines: the state, the Safari visit, three devices, then the live
  // count. With no devices, one line saying so takes their place.
  const std::vector<LineCase> cases = {
      {"no access", idle, {"Waiting for screen recording access", "No iPad app connected"},
       {"等待录屏权限", "暂无 iPad App 连接"}},
      {"ready", ready, {"Ready to connect", "No iPad app connected"}, {"等待设备连接", "暂无 iPad App 连接"}},
      {"running",
       running,
       {"Display ready", "Safari preview connected", "Ann's iPad · Wireless Direct", "Pad · Local Network", "Pad · USB",
        "2 display(s) live"},
       {"副屏已准备好", "Safari 试用已连接", "Ann's iPad · 无线直连", "Pad · 局域网连接", "Pad · USB", "2 块屏幕画面就绪"}},
      {"live count only while running", notRunningWithLive, {"Ready to connect", "No iPad app connected"},
       {"等待设备连接", "暂无 iPad App 连接"}},
      {"no live line for zero", runningNoLive, {"Display ready", "No iPad app connected"},
       {"副屏已准备好", "暂无 iPad App 连接"}},
  };
  // The same summary is read under both languages, so the wording must follow the language set at
  // the time of the call.
  for (const auto& c : cases) {
    setCurrentAppLanguage(AppLanguage::english);
    EXPECT_EQ(connectionMenuLines(c.summary), c.english) << c.name;
    setCurrentAppLanguage(AppLanguage::simplifiedChinese);
    EXPECT_EQ(connectionMenuLines(c.summary), c.chinese) << c.name;
  }
}

// These are the stored texts, in which a literal ampersand is still doubled.
QStringList titles(QMenu* menu) {
  QStringList result;
  for (QAction* action : menu->actions()) result << action->text();
  return result;
}

TEST(ConnectionsMenuTest, RebuiltOnlyWhenTheLinesChangeAndAfterForget) {
  test::MemoryDefaultsScope scope;
  // Qt needs its application object before any widget, the menu included, is made.
  test::qtTestApplication();
  ConnectionsMenu menu;
  EXPECT_EQ(menu.menu()->title().toStdString(), "Connections");
  EXPECT_TRUE(menu.update({"Ready to connect", "Tom & Jerry · USB"}));
  ASSERT_EQ(menu.menu()->actions().size(), 2);
  // Kept to tell an untouched menu from one refilled with equal texts, which the titles alone
  // could not show.
  QAction* first = menu.menu()->actions().front();
  // "&" shows literally and the items are information only.
  EXPECT_EQ(titles(menu.menu()), (QStringList{"Ready to connect", "Tom && Jerry · USB"}));
  for (QAction* action : menu.menu()->actions()) EXPECT_FALSE(action->isEnabled());

  EXPECT_FALSE(menu.update({"Ready to connect", "Tom & Jerry · USB"}));
  EXPECT_EQ(menu.menu()->actions().front(), first);

  // After this even unchanged lines count as new, so the same update returns true again.
  menu.forget();
  EXPECT_TRUE(menu.update({"Ready to connect", "Tom & Jerry · USB"}));
  // Equal lines stay two items.
  EXPECT_TRUE(menu.update({"Pad · USB", "Pad · USB"}));
  EXPECT_EQ(titles(menu.menu()), (QStringList{"Pad · USB", "Pad · USB"}));
}

TEST(ConnectionsMenuTest, MenuTitlesDoubleAmpersands) {
  // Qt reads a single ampersand as a shortcut mark. Each one is doubled separately, so the three
  // here become six.
  EXPECT_EQ(menuTitle("A&B&&C"), "A&&B&&&&C");
  EXPECT_EQ(menuTitle("plain"), "plain");
}

}  // namespace
}  // namespace mirava
