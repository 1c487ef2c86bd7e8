// The settings block another client (the desktop's settings manager) puts on
// its window: both byte orders, every value type, and blocks that are cut
// short, lie about their counts or carry unknown types.

#include <gtest/gtest.h>

#include <string>

#include "app/DesktopAppearance.h"
#include "platform/XSettings.h"

namespace mirava {
namespace {

std::string bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Least significant byte first: Net/ThemeName "Adwaita-dark", Xft/DPI 98304, Gtk/Color (1, 2, 3, 65535); serial 7.
const std::string lsb = bytes(
    "00000000070000000300000001000d004e65742f5468656d654e616d65000000000000000c000000416477616974612d6461726b0000"
    "07005866742f4450490000000000008001000200090047746b2f436f6c6f7200000000000000010002000300ffff");
// Most significant byte first: Net/ThemeName "Breeze"; serial 1.
const std::string msb =
    bytes("0100000000000001000000010100000d4e65742f5468656d654e616d650000000000000000000006427265657a650000");

TEST(XSettingsTest, ReadsBothByteOrdersAndEveryType) {
  auto little = XSettings::parse(lsb);
  ASSERT_TRUE(little);
  EXPECT_EQ(little->serial, 7u);
  EXPECT_EQ(little->text("Net/ThemeName"), std::optional<std::string>("Adwaita-dark"));
  EXPECT_EQ(little->values.at("Xft/DPI"), XSettings::Value(std::int32_t{98304}));
  EXPECT_EQ(little->values.at("Gtk/Color"), XSettings::Value(XSettings::Color{1, 2, 3, 65535}));
  EXPECT_EQ(little->text("Xft/DPI"), std::nullopt);

  auto big = XSettings::parse(msb);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->serial, 1u);
  EXPECT_EQ(big->text("Net/ThemeName"), std::optional<std::string>("Breeze"));
}

TEST(XSettingsTest, RejectsBlocksThatAreNotWhole) {
  // Bytes of the little-endian block put in place of its own.
  struct Change {
    const char* what;
    std::size_t at;
    std::string bytes;
  };
  const Change changes[] = {
      {"an unknown type", 12, "\x07"},
      {"a huge count", 8, "\xff\xff"},
      {"a huge theme name length", 36, "\xff"},
      {"an unknown byte order", 0, "\x02"},
  };
  for (std::size_t cut = 0; cut < lsb.size(); ++cut) EXPECT_FALSE(XSettings::parse(lsb.substr(0, cut))) << cut;
  for (const Change& change : changes) {
    std::string bad = lsb;
    bad.replace(change.at, change.bytes.size(), change.bytes);
    EXPECT_FALSE(XSettings::parse(bad)) << change.what;
  }
}

TEST(XSettingsTest, ThemeNamesAndPortalValuesTellDarkFromLight) {
  using Scheme = DesktopAppearance::Scheme;
  struct Case {
    std::optional<std::string> theme;
    Scheme scheme;
  };
  for (const Case& c : {Case{"Adwaita-dark", Scheme::dark}, Case{"Breeze Dark", Scheme::dark}, Case{"Adwaita", Scheme::light},
                        Case{"", Scheme::unknown}, Case{std::nullopt, Scheme::unknown}})
    EXPECT_EQ(DesktopAppearance::fromThemeName(c.theme), c.scheme) << c.theme.value_or("(none)");
  EXPECT_EQ(DesktopAppearance::fromPortal(QVariant(1u)), Scheme::dark);
  EXPECT_EQ(DesktopAppearance::fromPortal(QVariant(2u)), Scheme::light);
  EXPECT_EQ(DesktopAppearance::fromPortal(QVariant(0u)), Scheme::unknown);
  EXPECT_EQ(DesktopAppearance::fromPortal(QVariant::fromValue(QDBusVariant(QVariant(1u)))), Scheme::dark);
  EXPECT_EQ(DesktopAppearance::fromPortal(QVariant(QStringLiteral("dark"))), Scheme::unknown);
}

// The desktop's own settings files: which one each desktop keeps, and what
// its colour says, in the forms KConfig and QSettings write; a file that is
// not whole says nothing.
TEST(XSettingsTest, KdeAndLxqtSettingsFilesTellDarkFromLight) {
  using Scheme = DesktopAppearance::Scheme;
  EXPECT_EQ(DesktopAppearance::desktopFile("ubuntu:GNOME", "/c"), std::nullopt);
  EXPECT_EQ(DesktopAppearance::desktopFile("KDE", ""), std::nullopt);
  auto kde = DesktopAppearance::desktopFile("X-Test:KDE", "/c");
  ASSERT_TRUE(kde);
  EXPECT_EQ(kde->path, "/c/kdeglobals");
  auto lxqt = DesktopAppearance::desktopFile("LXQt", "/c");
  ASSERT_TRUE(lxqt);
  EXPECT_EQ(lxqt->path, "/c/lxqt/lxqt.conf");
  struct Case {
    const DesktopAppearance::DesktopFile* file;
    std::string text;
    Scheme scheme;
  };
  for (const Case& c : {
           Case{&*kde, "[General]\nColorScheme=BreezeDark\n\n[Colors:Window]\nBackgroundNormal=32,35,38\n", Scheme::dark},
           Case{&*kde, "[Colors:Window]\nBackgroundAlternate=189,195,199\nBackgroundNormal[$e]=239,240,241\n", Scheme::light},
           // No colour named: the desktop's standard one, light.
           Case{&*kde, "[Colors:View]\nBackgroundNormal=20,20,20\n", Scheme::light},
           Case{&*lxqt, "", Scheme::light},
           Case{&*kde, "[Colors:Window]\nBackgroundNormal=300,0,0\n", Scheme::unknown},
           Case{&*kde, "[Colors:Window\nBackgroundNormal=20,20,20\n", Scheme::unknown},
           Case{&*lxqt, "[General]\ntheme=dark\n\n[Palette]\nwindow_color=#2d2d2d\n", Scheme::dark},
           Case{&*lxqt, "[Palette]\r\nwindow_color = #efefef\r\n", Scheme::light},
           Case{&*lxqt, "[Palette]\nwindow_color=dark\n", Scheme::unknown},
           Case{&*lxqt, std::string("[Palette]\nwindow_color=#000000\0", 33), Scheme::unknown},
       })
    EXPECT_EQ(DesktopAppearance::fromDesktopFile(*c.file, c.text), c.scheme) << c.text;
}

}  // namespace
}  // namespace mirava
