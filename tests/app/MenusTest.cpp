// The main menu's items, titles and shortcuts in both languages, rebuilt with
// one copy of each update item; the menu-bar item's menu, its tray icon only
// with a tray host, and the menu-bar setting.

#include <gtest/gtest.h>
#include <algorithm>
#include <QPen>
#include <QPainter>
#include <map>
#include <optional>
#include <cmath>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QWidget>

#include "app/ActiveWindow.h"
#include "app/ConnectionsMenu.h"
#include "app/MainMenu.h"
#include "app/StatusItem.h"
#include "app/TraySupport.h"
#include "app/UpdateTestSupport.h"
#include "browser/ResourcePath.h"
#include "model/AppLanguage.h"
#include "window/MemoryDefaultsScope.h"
#include "window/QtTestApplication.h"

namespace mirava {
namespace {

// Checks the menus as a user would see them. A menu is flattened into title and shortcut pairs, so
// its whole content and order compare in one assertion that prints readably on failure. The
// fixtures put a fake updater and counting hooks behind the commands, so triggering an action
// shows up as a changed number. Language, settings and available updates change between two builds
// of the same object, and the second build has to show them without leaving the first one's
// entries behind. The tray picture is judged by its pixels, through lightness and a contrast ratio
// worked out here.
struct Item {
  std::string title;
  std::string shortcut;
  bool operator==(const Item&) const = default;
};

// GoogleTest finds this through the namespace of Item and uses it to print both lists when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const Item& item) { return out << item.title << " [" << item.shortcut << "]"; }

std::vector<Item> items(QMenu* menu) {
  std::vector<Item> result;
  for (QAction* action : menu->actions()) {
    // A separator has no text worth comparing, so a dash stands in for it and its position is
    // checked too. PortableText keeps shortcuts in the form "Ctrl+X" whatever the platform or
    // language.
    result.push_back({action->isSeparator() ? "—" : action->text().toStdString(),
                      action->shortcut().toString(QKeySequence::PortableText).toStdString()});
  }
  return result;
}

// The order of the members matters. The application must exist before the menu bar, and the
// updater, desktop, bar and update commands before the main menu that is handed them. Destruction
// runs the other way, so the main menu goes first.
class MenusTest : public ::testing::Test {
 protected:
  QApplication& application = test::qtTestApplication();  // before any widget
  test::MemoryDefaultsScope scope;
  test::FakeUpdater updater;
  test::RecordingDesktop desktop;
  UpdateCommands updates{updater, desktop, {}};
  QMenuBar bar;
  int settingsShown = 0;
  int quits = 0;
  MainMenu mainMenu{&bar, updates, {[this] { ++settingsShown; }, [this] { ++quits; }}};
};

TEST_F(MenusTest, ApplicationAndEditMenusInBothLanguages) {
  mainMenu.build();
  ASSERT_EQ(bar.actions().size(), 2);
  EXPECT_EQ(items(mainMenu.applicationMenu()),
            (std::vector<Item>{{"Settings…", "Ctrl+,"},
                               {"—", ""},
                               {"Check for Updates…", ""},
                               {"Automatically Check for Updates", ""},
                               {"Include Computer Name in Update Checks", ""},
                               {"—", ""},
                               {"Quit Mirava", "Ctrl+Q"}}));
  EXPECT_EQ(mainMenu.editMenu()->title().toStdString(), "Edit");
  EXPECT_EQ(items(mainMenu.editMenu()), (std::vector<Item>{{"Cut", "Ctrl+X"},
                                                           {"Copy", "Ctrl+C"},
                                                           {"Paste", "Ctrl+V"},
                                                           {"Select All", "Ctrl+A"}}));

  setCurrentAppLanguage(AppLanguage::simplifiedChinese);
  // With a newer version on offer, the same entry carries that version in its title instead of the
  // offer to check.
  updater.availableReply = UpdateProtocol::Response{"2.1", "", std::nullopt};
  mainMenu.build();
  // Still two menus: the second build replaces the first one's instead of adding two more.
  ASSERT_EQ(bar.actions().size(), 2);
  EXPECT_EQ(items(mainMenu.applicationMenu()),
            (std::vector<Item>{{"设置…", "Ctrl+,"},
                               {"—", ""},
                               {"下载新版本 2.1…", ""},
                               {"自动检查更新", ""},
                               {"检查更新时附带电脑名称", ""},
                               {"—", ""},
                               {"退出米拉瓦", "Ctrl+Q"}}));
  EXPECT_EQ(mainMenu.editMenu()->title().toStdString(), "编辑");
  EXPECT_EQ(items(mainMenu.editMenu()).front(), (Item{"剪切", "Ctrl+X"}));
}

TEST_F(MenusTest, RebuildingKeepsOneCopyOfEachUpdateItemAndItsState) {
  updater.autoCheckOn = false;
  mainMenu.build();
  mainMenu.build();
  int copies = 0;
  // Compares pointers, not titles, and adds 1 for each match, so a second entry for the same
  // action would give 2.
  for (QAction* action : mainMenu.applicationMenu()->actions()) copies += action == updates.updateItem();
  EXPECT_EQ(copies, 1);
  // An action lists every widget it was added to. One entry after two builds means that no menu of
  // the first build still holds it.
  EXPECT_EQ(updates.updateItem()->associatedObjects().size(), 1);
  EXPECT_FALSE(updates.autoCheckItem()->isChecked());
  EXPECT_TRUE(updates.sendNameItem()->isChecked());
}

TEST_F(MenusTest, ItemsReachTheirCommands) {
  mainMenu.build();
  auto actions = mainMenu.applicationMenu()->actions();
  // Settings and Quit are reached by position, as the first and last entries, so an item added at
  // either end breaks this test.
  actions.front()->trigger();
  actions.back()->trigger();
  EXPECT_EQ(settingsShown, 1);
  EXPECT_EQ(quits, 1);
  updates.updateItem()->trigger();
  EXPECT_EQ(updater.waiting.size(), 1u);
}

TEST_F(MenusTest, EditCommandsGoToTheFocusedWidget) {
  mainMenu.build();
  QWidget window;
  // The window owns the field as its parent and deletes it when it leaves scope.
  auto* field = new QLineEdit(QStringLiteral("hello"), &window);
  window.show();
  field->setFocus();
  test::makeActiveWindow(&window);
  if (QApplication::focusWidget() != field) GTEST_SKIP() << "no keyboard focus on this platform";
  // Starts from no selection, so the text found selected below can only come from the menu's
  // command.
  field->deselect();
  mainMenu.editMenu()->actions().at(3)->trigger();  // Select All
  EXPECT_EQ(field->selectedText().toStdString(), "hello");
}

class StatusItemTest : public ::testing::Test {
 protected:
  // The answer about a host is captured by value and stays fixed for the item's life. A test in
  // which a host turns up later needs a hook of its own that captures by reference.
  StatusItem::Hooks hooks(bool host) {
    return {[this] { ++shown; }, [host] { return host; }};
  }

  QApplication& application = test::qtTestApplication();  // before any widget
  test::MemoryDefaultsScope scope;
  ConnectionsMenu connections;
  int shown = 0;
};

TEST_F(StatusItemTest, WithoutATrayHostTheMenuIsBuiltAndNoIconExists) {
  StatusItem item(connections, hooks(false));
  // Asks for a visible item, yet no icon may appear, because the hook reports no host.
  item.build(true);
  EXPECT_EQ(item.trayIcon(), nullptr);
  ASSERT_NE(item.menu(), nullptr);
  auto actions = item.menu()->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text().toStdString(), "Show Mirava");
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text().toStdString(), "Connections");
  // The submenu is the very menu that the connections object owns, not a copy.
  EXPECT_EQ(actions[2]->menu(), connections.menu());
  actions[0]->trigger();
  EXPECT_EQ(shown, 1);
  // Hiding without an icon is harmless and the menu stays.
  item.setVisible(false);
  EXPECT_NE(item.menu(), nullptr);
}

TEST_F(StatusItemTest, WithATrayHostTheIconFollowsTheSettingAndTheLanguage) {
  StatusItem item(connections, hooks(true));
  item.build(false);
  // A hidden setting still creates the icon when there is a host; it is merely not shown.
  ASSERT_NE(item.trayIcon(), nullptr);
  EXPECT_FALSE(item.trayIcon()->isVisible());
  EXPECT_EQ(item.trayIcon()->contextMenu(), item.menu());
  EXPECT_EQ(item.trayIcon()->toolTip().toStdString(), "Mirava · Connections");
  EXPECT_FALSE(item.trayIcon()->icon().isNull());
  // Our own picture (the shipped glyph), dark on the light test palette. (Its
  // symbolic name, given only where an icon theme holds it, is seen with the
  // real program on X.)
  ASSERT_TRUE(resourcePath("MenuBarIcon.png").has_value());
  EXPECT_LT(test::glyphLightness(item.trayIcon()->icon().pixmap(22, 22).toImage()), 80);
  item.setVisible(true);
  EXPECT_TRUE(item.trayIcon()->isVisible());

  setCurrentAppLanguage(AppLanguage::simplifiedChinese);
  // Kept to prove that a rebuild relabels the existing icon and does not make a second one.
  QSystemTrayIcon* icon = item.trayIcon();
  item.build(false);
  EXPECT_EQ(item.trayIcon(), icon);
  // The value passed to build wins over the earlier setVisible(true).
  EXPECT_FALSE(icon->isVisible());
  EXPECT_EQ(icon->toolTip().toStdString(), "Mirava · 连接信息");
  EXPECT_EQ(icon->contextMenu(), item.menu());
  EXPECT_EQ(item.menu()->actions()[0]->text().toStdString(), "显示主窗口");
  EXPECT_EQ(item.menu()->actions()[2]->text().toStdString(), "连接信息");
  EXPECT_EQ(connections.menu()->title().toStdString(), "连接信息");
}

TEST_F(StatusItemTest, OurPictureIsLightOnDarkPanelsAndDarkOnLightOnes) {
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
  QPalette light;
  light.setColor(QPalette::Window, QColor(0xee, 0xee, 0xee));
  EXPECT_TRUE(isDarkPanel(dark));
  EXPECT_FALSE(isDarkPanel(light));
  for (int size : {16, 22, 48}) {
    QImage onDark = menuBarPixmap(size, true).toImage();
    QImage onLight = menuBarPixmap(size, false).toImage();
    EXPECT_EQ(onDark.size(), QSize(size, size));
    EXPECT_GT(test::glyphLightness(onDark), 200) << size;
    EXPECT_LT(test::glyphLightness(onLight), 80) << size;
  }
  // Without the resource the name is drawn, in the same colours.
  EXPECT_GT(test::glyphLightness(menuBarPixmap(48, true, QImage()).toImage()), 200);
  EXPECT_LT(test::glyphLightness(menuBarPixmap(48, false, QImage()).toImage()), 80);
}

// The relative luminance of WCAG: each sRGB channel is made linear, then weighted by how bright
// the eye finds it. Black gives 0, white 1, and the grey 0x80 about 0.22, well under half.
double relativeLuminance(QColor colour) {
  auto channel = [](double value) {
    value /= 255.0;
    return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(colour.red()) + 0.7152 * channel(colour.green()) + 0.0722 * channel(colour.blue());
}

// The lighter colour goes on top, so the order of the arguments does not matter. The result runs
// from 1 for equal colours to 21 for black on white (1.05 / 0.05).
double contrast(QColor a, QColor b) {
  double x = relativeLuminance(a), y = relativeLuminance(b);
  if (x < y) std::swap(x, y);
  return (x + 0.05) / (y + 0.05);
}

// The contrast between the glyph and the pixels right around it, with the
// picture shown on a panel of `panel` colour. The glyph is drawn in the
// lightest of the picture's opaque colours for a dark palette, the darkest
// otherwise; its pixels are those nearer that tone than the other extreme.
double glyphContrastOn(const QImage& picture, bool darkPalette, QColor panel) {
  const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  QImage shown(image.size(), QImage::Format_ARGB32);
  shown.fill(panel);
  // The painter is a temporary that ends with this statement, so the drawing is finished before
  // any pixel of the image is read.
  QPainter(&shown).drawImage(0, 0, image);
  std::optional<QColor> lightest, darkest;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Smoothed edges are partly transparent and would distort the two extremes, so only fully
      // opaque pixels set them.
      if (c.alpha() != 255) continue;
      if (!lightest || c.lightness() > lightest->lightness()) lightest = c;
      if (!darkest || c.lightness() < darkest->lightness()) darkest = c;
    }
  // A picture without an opaque pixel scores 0, which fails the caller's bound.
  if (!lightest) return 0;
  const QColor glyph = darkPalette ? *lightest : *darkest, other = darkPalette ? *darkest : *lightest;
  auto isGlyph = [&](int x, int y) {
    const QColor c = image.pixelColor(x, y);
    // A tie counts as glyph. With a glyph of lightness 255 against 0, a pixel of 128 belongs to it
    // (127 away against 128) and one of 127 does not. In a picture of a single tone, every pixel
    // with alpha above 128 belongs.
    return c.alpha() > 128 && std::abs(c.lightness() - glyph.lightness()) <= std::abs(c.lightness() - other.lightness());
  };
  double r = 0, g = 0, b = 0;
  int around = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      if (isGlyph(x, y)) continue;
      bool next = false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          // The bounds are tested before isGlyph, which must not be asked about a pixel outside
          // the image. All eight neighbours count, diagonals included.
          next = next || (nx >= 0 && ny >= 0 && nx < image.width() && ny < image.height() && isGlyph(nx, ny));
        }
      if (!next) continue;
      // Read from the picture laid over the panel, so a transparent pixel counts as the panel's
      // colour and an outline as its own.
      const QColor c = shown.pixelColor(x, y);
      r += c.red();
      g += c.green();
      b += c.blue();
      ++around;
    }
  if (around == 0) return 0;
  // The surroundings are averaged over the inside and outside edges together, then compared with
  // the glyph's pure tone.
  return contrast(glyph, QColor(static_cast<int>(r / around), static_cast<int>(g / around), static_cast<int>(b / around)));
}

// Whatever the panel's colour, and whichever tone the palette asked for, the
// glyph stands out from what is right around it by at least 3:1.
TEST_F(StatusItemTest, OurPictureIsLegibleOnBlackWhiteAndGreyPanels) {
  // A ring: a glyph with an inside and an outside edge.
  QImage ring(32, 32, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it is cleared before the ring is drawn.
  ring.fill(Qt::transparent);
  {
    QPainter painter(&ring);
    // The pen straddles the ellipse's line: 20 across with a width of 5 gives a ring about 25 wide
    // outside, with a hole of about 15, inside the 32 pixels.
    painter.setPen(QPen(Qt::black, 5));
    painter.drawEllipse(QRect(6, 6, 20, 20));
  }
  for (QColor panel : {QColor(Qt::black), QColor(Qt::white), QColor(0x80, 0x80, 0x80), QColor(0x35, 0x35, 0x35),
                       QColor(0xf6, 0xf5, 0xf4)})
    for (bool darkPanel : {true, false})
      for (int size : {16, 22, 48}) {
        // A white glyph with nothing but a white panel around it would score 1, so passing on
        // every panel takes a contrasting edge within the picture itself.
        EXPECT_GE(glyphContrastOn(menuBarPixmap(size, darkPanel, ring).toImage(), darkPanel, panel), 3.0)
            << panel.name().toStdString() << (darkPanel ? " dark" : " light") << " palette, " << size << " px";
        EXPECT_GE(glyphContrastOn(menuBarPixmap(size, darkPanel, QImage()).toImage(), darkPanel, panel), 3.0)
            << "the name, " << panel.name().toStdString() << (darkPanel ? " dark" : " light") << ", " << size;
      }
}

TEST_F(StatusItemTest, TheSwitchTurnedOnBeforeAnyHostShowsTheItemOnceOneIsThere) {
  // Captured by reference below, so the test can make a host appear while the item lives.
  bool host = false;
  StatusItem item(connections, {[this] { ++shown; }, [&host] { return host; }});
  item.build(false);
  // There is no icon to show yet, so the item has to remember this wish until a host is found.
  item.setVisible(true);
  EXPECT_EQ(item.trayIcon(), nullptr);
  host = true;
  item.lookForHost();
  ASSERT_NE(item.trayIcon(), nullptr);
  // Visible because of the remembered switch, although build was given false.
  EXPECT_TRUE(item.trayIcon()->isVisible());
  EXPECT_EQ(item.trayIcon()->contextMenu(), item.menu());
}

}  // namespace
}  // namespace mirava
