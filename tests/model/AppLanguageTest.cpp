/*
 * Checks how the stored language choice is read and written and how it steers L, then how raw
 * texts turn into AppLanguage and DockSide values. The fixture puts an in-memory store in the
 * process-wide standard slot, so the reader, the writer and L meet in one store that the test can
 * also inspect. The two plain tests need no store, since they only convert texts.
 */
#include "model/AppLanguage.h"

#include <gtest/gtest.h>

#include <memory>

#include "model/DockSide.h"
#include "platform/defaults/UserDefaults.h"

namespace mirava {
namespace {

// Puts an in-memory store behind the standard defaults for one test.
class AppLanguageTest : public testing::Test {
 protected:
  void SetUp() override { UserDefaults::setStandard(defaults_); }
  // The slot is global, so the test's store is taken out again; otherwise one test's language
  // would still be set in the next.
  void TearDown() override { UserDefaults::setStandard(nullptr); }

  std::shared_ptr<MemoryDefaults> defaults_ = std::make_shared<MemoryDefaults>();
};

TEST_F(AppLanguageTest, OnlyTheExactChineseTextSelectsChinese) {
  EXPECT_EQ(currentAppLanguage(), AppLanguage::english);
  struct Case {
    // Held as JSON rather than text so that a case can store a number such as 42.
    nlohmann::json stored;
    AppLanguage expected;
  };
  const Case cases[] = {
      {"zh-Hans", AppLanguage::simplifiedChinese}, {"zh-hans", AppLanguage::english}, {"zh", AppLanguage::english},
      {"en", AppLanguage::english},                {"", AppLanguage::english},        {42, AppLanguage::english},
  };
  for (const auto& c : cases) {
    defaults_->set(appLanguageKey, c.stored);
    EXPECT_EQ(currentAppLanguage(), c.expected) << c.stored.dump();
  }
}

TEST_F(AppLanguageTest, WritingStoresTheRawTextAndLFollowsAtOnce) {
  EXPECT_EQ(L("Automatically Check for Updates", "自动检查更新"), "Automatically Check for Updates");
  setCurrentAppLanguage(AppLanguage::simplifiedChinese);
  EXPECT_EQ(defaults_->snapshot()["appLanguage"], "zh-Hans");
  EXPECT_EQ(L("Automatically Check for Updates", "自动检查更新"), "自动检查更新");
  setCurrentAppLanguage(AppLanguage::english);
  EXPECT_EQ(defaults_->snapshot()["appLanguage"], "en");
  EXPECT_EQ(L("Settings", "设置"), "Settings");
}

TEST(AppLanguage, RawTexts) {
  EXPECT_EQ(fromString<AppLanguage>("en"), AppLanguage::english);
  EXPECT_EQ(fromString<AppLanguage>("zh-Hans"), AppLanguage::simplifiedChinese);
  EXPECT_EQ(fromString<AppLanguage>("zh"), std::nullopt);
  EXPECT_EQ(toString(AppLanguage::simplifiedChinese), "zh-Hans");
}

TEST(DockSide, RawTextsAreTheCaseNamesInOrder) {
  const char* names[] = {"top", "left", "right", "bottom"};
  for (int i = 0; i < 4; ++i) {
    auto side = fromString<DockSide>(names[i]);
    ASSERT_TRUE(side);
    // Ties each text to its numeric value, so reordering the enum fails here: "right" has to be 2.
    EXPECT_EQ(static_cast<int>(*side), i);
    EXPECT_EQ(toString(*side), names[i]);
  }
  EXPECT_EQ(fromString<DockSide>("Top"), std::nullopt);
}

}  // namespace
}  // namespace mirava
