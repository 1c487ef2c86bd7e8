#pragma once
// The three update commands of the application menu (check or download,
// automatic checks, the Mac's name in checks) with their titles, and the
// alerts and download sheet that answer them. Dialogs are window-modal on the
// main window and opened without a nested event loop; their buttons act when
// they close. Main thread only; the updater's completions arrive there.

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>
#include <string>

#include "services/UpdateProtocol.h"

class QAction;
class QWidget;

namespace mirava {

class DesktopServices;
class Updater;

// What the commands use of the update checker.
class UpdaterPort {
 public:
  using Reply = std::optional<UpdateProtocol::Response>;
  virtual ~UpdaterPort() = default;
  virtual Reply available() const = 0;
  // The completion runs on the main queue with the reply, nothing on failure.
  virtual void check(std::function<void(const Reply&)> completion) = 0;
  virtual bool autoCheck() const = 0;
  virtual void setAutoCheck(bool on) = 0;
  virtual bool sendDeviceName() const = 0;
  virtual void setSendDeviceName(bool on) = 0;
  virtual std::string currentVersion() const = 0;
};

// The port over the application's Updater, which must outlive it.
class UpdaterLink final : public UpdaterPort {
 public:
  explicit UpdaterLink(Updater& updater) : updater_(updater) {}
  Reply available() const override;
  void check(std::function<void(const Reply&)> completion) override;
  bool autoCheck() const override;
  void setAutoCheck(bool on) override;
  bool sendDeviceName() const override;
  void setSendDeviceName(bool on) override;
  std::string currentVersion() const override;

 private:
  Updater& updater_;
};

class UpdateCommands : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<void()> refresh;
    // The window the dialogs are attached to; none: they stand alone.
    std::function<QWidget*()> window;
  };

  // The updater and the desktop must outlive the commands.
  UpdateCommands(UpdaterPort& updater, DesktopServices& desktop, Hooks hooks);
  ~UpdateCommands() override;

  // The items, reused by every rebuild of the main menu.
  QAction* updateItem() const { return updateItem_; }
  QAction* autoCheckItem() const { return autoCheckItem_; }
  QAction* sendNameItem() const { return sendNameItem_; }

  // Titles and states for a fresh menu, in the current language.
  void retitle();

  void checkForUpdates();
  void showUpdate(const UpdateProtocol::Response& reply);
  void toggleAutoCheck();
  void toggleSendName();
  // The updater's onAvailable: a newer version has been found.
  void updateAvailable(const UpdateProtocol::Response& reply);
  // The window's automatic-update switch: stores it and sets the toggle.
  void setAutoCheck(bool on);

  // The dialog shown last while it is open, for tests and the shell.
  QMessageBox* openDialog() const { return dialog_; }

  static std::string checkTitle();
  static std::string checkingTitle();
  // capital: the title after a check made by hand ("Download Version").
  static std::string downloadTitle(const std::string& latest, bool capital);

 private:
  void finishCheck(const UpdaterPort::Reply& reply);
  void alert(const std::string& message, const std::string& informative);
  QMessageBox* makeBox(const std::string& message, const std::string& informative);

  UpdaterPort& updater_;
  DesktopServices& desktop_;
  Hooks hooks_;
  QAction* updateItem_;
  QAction* autoCheckItem_;
  QAction* sendNameItem_;
  QPointer<QMessageBox> dialog_;
};

}  // namespace mirava
