/*
 * Fills the window's menu bar and connects each item to its target: the shell's hooks, the shared
 * update commands, or whichever widget has the focus. build() may run repeatedly; it throws the
 * old menus away first and makes new ones, while the update items belong to UpdateCommands and are
 * only added again.
 */
#include "app/MainMenu.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QWidget>

#include "app/UpdateCommands.h"
#include "model/AppLanguage.h"

namespace mirava {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// The edit commands go to whichever widget has the keyboard focus, when it has the slot.
void sendToFocus(const char* slot) {
  QWidget* focus = QApplication::focusWidget();
  if (!focus) return;
  const QByteArray signature = QByteArray(slot) + "()";
  // indexOfSlot() wants the full signature, such as "cut()", while invokeMethod() takes the bare
  // name. A focused widget without the slot, such as a button, is left alone.
  if (focus->metaObject()->indexOfSlot(signature.constData()) < 0) return;
  QMetaObject::invokeMethod(focus, slot);
}

}  // namespace

MainMenu::MainMenu(QMenuBar* bar, UpdateCommands& updates, Hooks hooks)
    : bar_(bar), updates_(updates), hooks_(std::move(hooks)) {}

void MainMenu::build() {
  // The QPointer turns null once the window has destroyed its bar.
  if (!bar_) return;
  // Deleting the old menus also takes the reused update items out of them.
  delete applicationMenu_.data();
  delete editMenu_.data();
  bar_->clear();
  // The update items outlive the rebuild, so their titles have to be refreshed; the other items
  // get theirs when they are created.
  updates_.retitle();
  buildApplicationMenu();
  buildEditMenu();
}

void MainMenu::buildApplicationMenu() {
  applicationMenu_ = bar_->addMenu(QStringLiteral("Mirava"));
  QAction* settings = applicationMenu_->addAction(text(L("Settings…", "设置…")));
  settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  // The lambda keeps its own copy of the hook, so the item does not refer back to this object.
  auto showSettings = hooks_.showSettings;
  QObject::connect(settings, &QAction::triggered, settings, [showSettings] {
    if (showSettings) showSettings();
  });
  applicationMenu_->addSeparator();
  applicationMenu_->addAction(updates_.updateItem());
  applicationMenu_->addAction(updates_.autoCheckItem());
  applicationMenu_->addAction(updates_.sendNameItem());
  applicationMenu_->addSeparator();
  QAction* quit = applicationMenu_->addAction(text(L("Quit Mirava", "退出米拉瓦")));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setMenuRole(QAction::QuitRole);
  auto quitHook = hooks_.quit;
  QObject::connect(quit, &QAction::triggered, quit, [quitHook] {
    if (quitHook) {
      quitHook();
    } else {
      QApplication::quit();
    }
  });
}

void MainMenu::buildEditMenu() {
  editMenu_ = bar_->addMenu(text(L("Edit", "编辑")));
  struct Command {
    std::string title;
    int key;
    const char* slot;
  };
  const Command commands[] = {
      {L("Cut", "剪切"), Qt::Key_X, "cut"},
      {L("Copy", "拷贝"), Qt::Key_C, "copy"},
      {L("Paste", "粘贴"), Qt::Key_V, "paste"},
      {L("Select All", "全选"), Qt::Key_A, "selectAll"},
  };
  for (const auto& command : commands) {
    QAction* item = editMenu_->addAction(text(command.title));
    item->setShortcut(QKeySequence(Qt::CTRL | command.key));
    // The slot names are string literals, so the captured pointer stays valid after the array is
    // gone.
    const char* slot = command.slot;
    QObject::connect(item, &QAction::triggered, item, [slot] { sendToFocus(slot); });
  }
}

}  // namespace mirava
