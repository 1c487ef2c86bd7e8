// Pictures of the whole window for a person to look at, in light and dark and
// in both languages, written to the build folder's screenshots/.

#include <gtest/gtest.h>

#include "ConnectionViewHarness.h"

namespace mirava::test {
namespace {

using State = ConnectionView::State;
using Page = ConnectionView::Page;

TEST(ConnectionViewScreenshot, Writes) {
  for (bool dark : {false, true}) {
    for (auto language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
      AppearanceScope appearance(dark);
      ConnectionViewHarness harness(language);
      State state;
      state.status = L("No display frames yet. Check screen recording access in Settings.", "尚未收到画面，可在设置中检查录屏权限。");
      harness.update(state);
      harness.view().navigate(Page::setup);
      ConnectionViewHarness::settle();
      std::string name = std::string("setup-") + (dark ? "dark-" : "light-") +
                         (language == AppLanguage::english ? "en" : "zh");
      auto path = harness.saveScreenshot(name);
      EXPECT_FALSE(path.empty());
    }
  }
}

}  // namespace
}  // namespace mirava::test
