// The update commands' titles and the window-modal alerts and download sheet,
// over a fake updater; the dialogs return at once (no nested loop) and act
// when a button closes them.

#include "app/UpdateCommands.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include "app/UpdateTestSupport.h"
#include "model/AppLanguage.h"
#include "window/MemoryDefaultsScope.h"
#include "window/QtTestApplication.h"

namespace mirava {
namespace {

using Response = UpdateProtocol::Response;

// The window exists and is visible before a test body runs, because the alerts take it as their
// parent and a dialog's isVisible() is checked against a shown window. UpdateCommands gets the
// fake updater and the recording desktop, so a test decides when a check ends and can read which
// addresses were opened.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  UpdateCommandsTest() {
    window.resize(400, 300);
    window.show();
  }

  std::string title() const { return commands.updateItem()->text().toStdString(); }
  QMessageBox* dialog() const { return commands.openDialog(); }
  // Must be called while a dialog is open, since dialog() is dereferenced unchecked. It reads the
  // label Qt creates inside the message box, so the result is what the user sees. Qt has no such
  // label while the informative text is empty, and then the property itself is returned.
  std::string informative() const {
    auto* label = dialog()->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    return label ? label->text().toStdString() : dialog()->informativeText().toStdString();
  }
  // Finds a button by its visible text, so the match depends on the current language. The result
  // is null when nothing matches; a test that clicks it directly relies on the button being there.
  QAbstractButton* button(const std::string& text) const {
    for (QAbstractButton* candidate : dialog()->buttons()) {
      if (candidate->text().toStdString() == text) return candidate;
    }
    return nullptr;
  }

  QApplication& application = test::qtTestApplication();  // before any widget
  test::MemoryDefaultsScope scope;
  QWidget window;
  test::FakeUpdater updater;
  test::RecordingDesktop desktop;
  int refreshes = 0;
  // Declared last so that it is destroyed first, while the updater, the desktop, the window and
  // the counter its hooks use still exist.
  UpdateCommands commands{updater, desktop, {[this] { ++refreshes; }, [this] { return &window; }}};
};

// An empty reply stands for a failed check. It leaves the updater's available version unset, so
// the menu title goes back to its first wording.
TEST_F(UpdateCommandsTest, AFailedCheckSaysTheServerCannotBeReached) {
  EXPECT_EQ(title(), "Check for Updates…");
  commands.checkForUpdates();
  EXPECT_EQ(title(), "Checking for Updates…");
  ASSERT_EQ(updater.waiting.size(), 1u);
  updater.finish(std::nullopt);
  EXPECT_EQ(title(), "Check for Updates…");
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->text().toStdString(), "Cannot Reach the Update Server");
  EXPECT_EQ(informative(), "Please try again later.");
  EXPECT_EQ(dialog()->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog()->parentWidget(), &window);
  EXPECT_TRUE(dialog()->isVisible());
}

TEST_F(UpdateCommandsTest, TheSameVersionIsUpToDate) {
  commands.checkForUpdates();
  updater.finish(Response{"1.2.0", "", std::nullopt});
  EXPECT_EQ(dialog()->text().toStdString(), "Mirava Is Up to Date");
  EXPECT_EQ(informative(), "Current version: 1.2.0.");
  // The language changes between two checks with the same commands object, so the second alert
  // must take its wording when it is shown.
  setCurrentAppLanguage(AppLanguage::simplifiedChinese);
  commands.checkForUpdates();
  // 1.0 is older than the fake's 1.2.0 and counts as up to date too. The alert names the running
  // version, not the one in the reply.
  updater.finish(Response{"1.0", "", std::nullopt});
  EXPECT_EQ(dialog()->text().toStdString(), "已是最新版本");
  EXPECT_EQ(informative(), "当前版本 1.2.0。");
}

TEST_F(UpdateCommandsTest, ANewerVersionOffersTheDownloadAndOpensOnlyHttps) {
  commands.checkForUpdates();
  updater.finish(Response{"1.3.0", "<b>Faster</b> & smaller", std::string("https://example.test/Mirava-1.3.0.tar.gz")});
  EXPECT_EQ(title(), "Download Version 1.3.0…");
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->text().toStdString(), "Version 1.3.0 Is Available");
  // Release notes are shown literally, never as markup.
  EXPECT_EQ(informative(), "<b>Faster</b> & smaller");
  auto* label = dialog()->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
  ASSERT_NE(label, nullptr);
  // With Qt's default automatic format, a text such as "<b>Faster</b>" would be recognised as rich
  // text and its tags would vanish.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  ASSERT_NE(button("Download"), nullptr);
  ASSERT_NE(button("Later"), nullptr);
  // Return accepts the download, while Escape or closing the sheet means Later.
  EXPECT_EQ(dialog()->defaultButton(), button("Download"));
  EXPECT_EQ(dialog()->escapeButton(), button("Later"));
  button("Download")->click();
  EXPECT_EQ(desktop.opened, std::vector<std::string>{"https://example.test/Mirava-1.3.0.tar.gz"});
}

// Calls showUpdate directly, so no check is involved. The list of opened addresses is examined
// once at the end and covers all three sheets.
TEST_F(UpdateCommandsTest, LaterOrAMissingOrPlainAddressOpensNothing) {
  commands.showUpdate(Response{"2.0", "", std::string("https://example.test/a")});
  button("Later")->click();
  // The sheet still has its Download button without an address; clicking it simply opens nothing.
  commands.showUpdate(Response{"2.0", "", std::nullopt});
  EXPECT_EQ(informative(), "");
  button("Download")->click();
  commands.showUpdate(Response{"2.0", "", std::string("http://example.test/a")});
  button("Download")->click();
  EXPECT_TRUE(desktop.opened.empty());
}

TEST_F(UpdateCommandsTest, AKnownNewerVersionShowsTheSheetWithoutARequest) {
  updater.availableReply = Response{"1.4", "notes", std::nullopt};
  // Setting the fake's field notifies nobody, so the title has to be refreshed by hand.
  commands.retitle();
  EXPECT_EQ(title(), "Download version 1.4…");
  commands.checkForUpdates();
  EXPECT_TRUE(updater.waiting.empty());
  EXPECT_EQ(title(), "Download version 1.4…");
  EXPECT_EQ(dialog()->text().toStdString(), "Version 1.4 Is Available");
}

TEST_F(UpdateCommandsTest, EachChoiceWhileACheckRunsGetsItsOwnAnswer) {
  commands.checkForUpdates();
  commands.checkForUpdates();
  ASSERT_EQ(updater.waiting.size(), 2u);
  QMessageBox* first = nullptr;
  int dialogs = 0;
  // The completions are taken out and run one at a time, because finish() would run both before
  // the test could look at the first dialog.
  auto completions = std::move(updater.waiting);
  updater.waiting.clear();
  for (auto& completion : completions) {
    completion(std::nullopt);
    // In the first round this compares with null, so it also proves that a dialog opened. In the
    // second it proves that a new one replaced the first. The old pointer is compared but not
    // dereferenced.
    EXPECT_NE(dialog(), first);
    first = dialog();
    ++dialogs;
  }
  EXPECT_EQ(dialogs, 2);
}

TEST_F(UpdateCommandsTest, AutomaticDiscoveryOnlyRetitles) {
  commands.updateAvailable(Response{"1.5", "", std::nullopt});
  EXPECT_EQ(title(), "Download version 1.5…");
  EXPECT_EQ(dialog(), nullptr);
  setCurrentAppLanguage(AppLanguage::simplifiedChinese);
  commands.updateAvailable(Response{"1.5", "", std::nullopt});
  EXPECT_EQ(title(), "下载新版本 1.5…");
}

TEST_F(UpdateCommandsTest, TogglesStoreTheNegationAndOnlyTheAutomaticOneRefreshes) {
  EXPECT_TRUE(commands.autoCheckItem()->isChecked());
  commands.autoCheckItem()->trigger();
  EXPECT_FALSE(updater.autoCheckOn);
  EXPECT_FALSE(commands.autoCheckItem()->isChecked());
  EXPECT_EQ(refreshes, 1);
  commands.sendNameItem()->trigger();
  EXPECT_FALSE(updater.sendNameOn);
  EXPECT_FALSE(commands.sendNameItem()->isChecked());
  EXPECT_EQ(refreshes, 1);
  // Setting the value from code moves the check mark but leaves the count at 1, unlike triggering
  // the item.
  commands.setAutoCheck(true);
  EXPECT_TRUE(commands.autoCheckItem()->isChecked());
  EXPECT_EQ(refreshes, 1);
}

// The fake still holds the completion after the commands object is destroyed. Running it must not
// touch that object; getting to the end without a crash is the whole check.
TEST_F(UpdateCommandsTest, CompletionsAfterTheCommandsAreGoneAreIgnored) {
  auto shortLived = std::make_unique<UpdateCommands>(updater, desktop, UpdateCommands::Hooks{});
  shortLived->checkForUpdates();
  shortLived.reset();
  updater.finish(std::nullopt);
  SUCCEED();
}

}  // namespace
}  // namespace mirava
