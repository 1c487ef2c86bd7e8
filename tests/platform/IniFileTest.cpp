// Settings files as KConfig and QSettings write them, and files that are not
// whole: an unclosed group line, a NUL byte, more than a settings file holds.

#include <gtest/gtest.h>

#include <string>

#include "platform/IniFile.h"

namespace mirava {
namespace {

// Lines that are no setting are skipped without refusing the file. A key loses its "[$e]" suffix,
// and a value loses the spaces and carriage return around it.
TEST(IniFileTest, ReadsGroupsKeysAndValuesAsTheDesktopsWriteThem) {
  auto file = IniFile::parse(
      "# written by KConfig\n"
      "TopLevel=1\n"
      "[Colors:Window]\r\n"
      "BackgroundNormal[$e]= 32,35,38 \r\n"
      "; a comment\n"
      "not a setting\n"
      "=no key\n"
      "[Palette]\n"
      "window_color=#2d2d2d\n"
      "window_color=#efefef\n"
      "empty=\n"
      "[General][Nested]\n"
      "a=b=c");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->value("", "TopLevel"), std::optional<std::string>("1"));
  EXPECT_EQ(file->value("Colors:Window", "BackgroundNormal"), std::optional<std::string>("32,35,38"));
  EXPECT_EQ(file->value("Palette", "window_color"), std::optional<std::string>("#efefef")) << "the last one counts";
  EXPECT_EQ(file->value("Palette", "empty"), std::optional<std::string>(""));
  // A group's name runs from the first bracket to the last, and a key ends at the first equals
  // sign, so "a=b=c" gives "b=c".
  EXPECT_EQ(file->value("General][Nested", "a"), std::optional<std::string>("b=c"));
  EXPECT_EQ(file->value("Palette", "base_color"), std::nullopt);
  EXPECT_EQ(file->value("Colors:View", "BackgroundNormal"), std::nullopt);
  // The three bracketed groups and the unnamed one that holds TopLevel.
  EXPECT_EQ(file->groups.size(), 4u);
  EXPECT_EQ(IniFile::parse(""), std::optional<IniFile>(IniFile{}));
}

TEST(IniFileTest, AFileThatIsNotWholeMakesNothing) {
  // The length 32 is given because a plain literal would end at its NUL byte. The last text is ten
  // bytes over maxBytes.
  for (const std::string& bad : {std::string("[Palette\nwindow_color=#000000\n"), std::string("[]\n"),
                                 std::string("[Palette]\nwindow_color=#000000\0\n", 32),
                                 "[Palette]\n" + std::string(IniFile::maxBytes, 'x')})
    EXPECT_FALSE(IniFile::parse(bad)) << bad.substr(0, 40);
}

}  // namespace
}  // namespace mirava
