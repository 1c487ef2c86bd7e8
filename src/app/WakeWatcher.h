#pragma once
// Tells when the user is back: systemd-logind's PrepareForSleep signal with
// false (the machine woke), and the program's own logind session turning
// Active again (the user returned to it from another session or the
// greeter). Both on the system bus; without it or without logind there are no
// such events and nothing fails. Main thread; onWake runs there.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace mirava {

class WakeWatcher : public QObject {
  Q_OBJECT

 public:
  // `bus`: the system bus, once connected.
  explicit WakeWatcher(QDBusConnection bus);
  // True when the sleep signal is subscribed; the session is looked up
  // (by this process, else by $XDG_SESSION_ID) and followed once logind answers.
  bool start();
  std::function<void()> onWake;

  // The session's object path once it is followed; empty before.
  const QString& sessionPath() const { return sessionPath_; }

  static constexpr const char* service = "org.freedesktop.login1";

 private slots:
  void prepareForSleep(bool sleeping);
  void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

 private:
  void findSession();
  void sessionBy(const QString& method, const QVariant& argument, std::function<void()> otherwise);
  void follow(const QString& path);
  // `changed`: the value is news of a change, not the first reading.
  void readActive(bool changed);
  void activeIs(bool active, bool changed);

  QDBusConnection bus_;
  QString sessionPath_;
  std::optional<bool> active_;
};

}  // namespace mirava
