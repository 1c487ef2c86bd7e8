// Pictures of every onboarding, approval, older-iPad, settings and devices
// page for a person to look at, in both languages (and a few in dark), written
// to the build folder's screenshots/ as flow-<page>-<appearance>-<language>.png.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QLabel>
#include <memory>

#include "ConnectionViewHarness.h"
#include "WindowScenes.h"

namespace mirava::test {
namespace {

using State = ConnectionView::State;

TEST(FlowPagesScreenshot, WritesEveryPageInBothLanguages) {
  for (const WindowScene& shot : windowScenes()) {
    for (auto language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
      for (bool dark : {false, true}) {
        // Dark pictures of a few pages only: the colours are shared by all.
        if (dark && shot.name != "home" && shot.name != "verification" && shot.name != "settings") continue;
        AppearanceScope appearance(dark);
        auto harness = std::make_unique<ConnectionViewHarness>(language);
        State state;
        shot.state(state);
        harness->update(state);
        shot.reach(harness->view());
        ConnectionViewHarness::settle();
        const std::string name = "flow-" + shot.name + (dark ? "-dark-" : "-light-") +
                                 (language == AppLanguage::english ? "en" : "zh");
        // Names from the iPad carry markup in these states; no label reads it as rich text.
        for (QLabel* label : harness->view().findChildren<QLabel*>()) {
          if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
          }
        }
        const std::string path = harness->saveScreenshot(name);
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(path))) << path;
        harness.reset();
      }
    }
  }
}

}  // namespace
}  // namespace mirava::test
