/*
 * Turns clicks on the update menu items into calls on the updater, and its answers into item
 * titles and dialogs. If the updater already holds an available version, a click shows it at once;
 * otherwise a check goes out and finishCheck picks one of three dialogs from the reply. The two
 * checkable items mirror settings kept in the updater: a change is written there first and the
 * check mark is then set from what it reports back. Dialogs come from makeBox, and dialog_ follows
 * the latest one until it is gone.
 */
#include "app/UpdateCommands.h"

#include <QAction>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "app/DesktopServices.h"
#include "model/AppLanguage.h"
#include "services/Updater.h"

namespace mirava {

// Returns a copy, so a caller's value stays as it was when a later check changes the updater's.
UpdaterPort::Reply UpdaterLink::available() const { return updater_.available; }
void UpdaterLink::check(std::function<void(const Reply&)> completion) { updater_.check(std::move(completion)); }
bool UpdaterLink::autoCheck() const { return updater_.autoCheck(); }
void UpdaterLink::setAutoCheck(bool on) { updater_.setAutoCheck(on); }
bool UpdaterLink::sendDeviceName() const { return updater_.sendDeviceName(); }
void UpdaterLink::setSendDeviceName(bool on) { updater_.setSendDeviceName(on); }
std::string UpdaterLink::currentVersion() const { return updater_.currentVersion(); }

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

bool isHTTPS(const std::string& address) {
  return address.rfind("https://", 0) == 0 && isWebAddress(address);
}

}  // namespace

UpdateCommands::UpdateCommands(UpdaterPort& updater, DesktopServices& desktop, Hooks hooks)
    : updater_(updater),
      desktop_(desktop),
      hooks_(std::move(hooks)),
      updateItem_(new QAction(this)),
      autoCheckItem_(new QAction(this)),
      sendNameItem_(new QAction(this)) {
  autoCheckItem_->setCheckable(true);
  sendNameItem_->setCheckable(true);
  // triggered() toggles a checkable item before it arrives; the stored
  // setting decides its state, so the handlers read the setting, not the item.
  connect(updateItem_, &QAction::triggered, this, [this] { checkForUpdates(); });
  // triggered() fires for the user's action but not for setChecked(), so setting the check marks
  // in code cannot call the toggles again.
  connect(autoCheckItem_, &QAction::triggered, this, [this] { toggleAutoCheck(); });
  connect(sendNameItem_, &QAction::triggered, this, [this] { toggleSendName(); });
  retitle();
}

// An open dialog belongs to the main window, if there is one, and not to this object, so it has to
// be removed here. If it has already closed, the pointer is null and the delete does nothing.
UpdateCommands::~UpdateCommands() { delete dialog_.data(); }

std::string UpdateCommands::checkTitle() { return L("Check for Updates…", "检查更新…"); }
std::string UpdateCommands::checkingTitle() { return L("Checking for Updates…", "正在检查更新…"); }
// With "2.1", capital gives "Download Version 2.1…" and otherwise "Download version 2.1…". The
// Chinese title is the same for both.
std::string UpdateCommands::downloadTitle(const std::string& latest, bool capital) {
  return L((capital ? "Download Version " : "Download version ") + latest + "…", "下载新版本 " + latest + "…");
}

void UpdateCommands::retitle() {
  auto available = updater_.available();
  updateItem_->setText(text(available ? downloadTitle(available->latest, false) : checkTitle()));
  autoCheckItem_->setText(text(L("Automatically Check for Updates", "自动检查更新")));
  autoCheckItem_->setChecked(updater_.autoCheck());
  sendNameItem_->setText(text(L("Include Computer Name in Update Checks", "检查更新时附带电脑名称")));
  sendNameItem_->setChecked(updater_.sendDeviceName());
}

void UpdateCommands::checkForUpdates() {
  if (auto available = updater_.available()) {
    showUpdate(*available);
    return;
  }
  updateItem_->setText(text(checkingTitle()));
  // The reply may arrive after this object is gone; the guarded pointer is then null and the reply
  // is dropped.
  QPointer<UpdateCommands> self(this);
  updater_.check([self](const UpdaterPort::Reply& reply) {
    if (self) self->finishCheck(reply);
  });
}

void UpdateCommands::finishCheck(const UpdaterPort::Reply& reply) {
  auto available = updater_.available();
  updateItem_->setText(text(available ? downloadTitle(available->latest, true) : checkTitle()));
  // The title above follows the updater's stored version, the dialog follows this reply. With 2.0
  // running, a reply of 2.1 offers the download, a reply of 2.0 says up to date, and no reply at
  // all means the server was not reached.
  if (reply && UpdateProtocol::isNewer(reply->latest, updater_.currentVersion())) {
    showUpdate(*reply);
  } else if (!reply) {
    alert(L("Cannot Reach the Update Server", "暂时连不上更新服务器"), L("Please try again later.", "请稍后再试。"));
  } else {
    const std::string version = updater_.currentVersion();
    alert(L("Mirava Is Up to Date", "已是最新版本"),
          L("Current version: " + version + ".", "当前版本 " + version + "。"));
  }
}

QMessageBox* UpdateCommands::makeBox(const std::string& message, const std::string& informative) {
  QWidget* parent = hooks_.window ? hooks_.window() : nullptr;
  auto* box = new QMessageBox(parent);
  // The box deletes itself on closing, which also clears dialog_. Callers add the buttons and open
  // it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Version texts and release notes come from the web service: never markup.
  box->setTextFormat(Qt::PlainText);
  box->setText(text(message));
  box->setInformativeText(text(informative));
  // setTextFormat on the box covers the main text only. Qt creates this second label when an
  // informative text is set, so it is looked up afterwards, and there is none when the text is
  // empty.
  if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
  }
  dialog_ = box;
  return box;
}

void UpdateCommands::alert(const std::string& message, const std::string& informative) {
  QMessageBox* box = makeBox(message, informative);
  box->setStandardButtons(QMessageBox::Ok);
  // open() is window-modal and returns at once; exec() would nest a loop.
  box->open();
}

void UpdateCommands::showUpdate(const UpdateProtocol::Response& reply) {
  QMessageBox* box = makeBox(L("Version " + reply.latest + " Is Available", "发现新版本 " + reply.latest), reply.notes);
  QPushButton* download = box->addButton(text(L("Download", "下载")), QMessageBox::AcceptRole);
  QPushButton* later = box->addButton(text(L("Later", "以后再说")), QMessageBox::RejectRole);
  box->setDefaultButton(download);
  box->setEscapeButton(later);
  QPointer<QPushButton> chosen(download);
  // Copied because `reply` is only a reference and the dialog closes long after this call has
  // returned.
  const std::optional<std::string> url = reply.url;
  DesktopServices* desktop = &desktop_;
  connect(box, &QMessageBox::finished, this, [box, chosen, url, desktop] {
    // finished() comes however the box closes, so Later and Escape end here.
    if (!chosen || box->clickedButton() != chosen.data()) return;
    if (url && isHTTPS(*url)) desktop->openURL(*url);
  });
  box->open();
}

void UpdateCommands::updateAvailable(const UpdateProtocol::Response& reply) {
  updateItem_->setText(text(downloadTitle(reply.latest, false)));
}

void UpdateCommands::setAutoCheck(bool on) {
  updater_.setAutoCheck(on);
  // Read back from the updater, so the mark shows what was stored and not what was asked for.
  autoCheckItem_->setChecked(updater_.autoCheck());
}

void UpdateCommands::toggleAutoCheck() {
  setAutoCheck(!updater_.autoCheck());
  // Only the menu's toggle refreshes; the window's own switch goes through setAutoCheck and does
  // not.
  if (hooks_.refresh) hooks_.refresh();
}

void UpdateCommands::toggleSendName() {
  updater_.setSendDeviceName(!updater_.sendDeviceName());
  sendNameItem_->setChecked(updater_.sendDeviceName());
}

}  // namespace mirava
