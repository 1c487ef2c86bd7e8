/*
 * Calls onWake on two occasions: when the system comes out of sleep, and when this login session
 * becomes active again. start() subscribes to the sleep signal and then looks for the session
 * through logind with a chain of asynchronous calls, from findSession through sessionBy and follow
 * to readActive. First reading and later changes all end in activeIs, which compares them with the
 * last known state.
 */
#include "app/WakeWatcher.h"

#include <unistd.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include "app/DBusTrace.h"

namespace mirava {

namespace {

constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

}  // namespace

WakeWatcher::WakeWatcher(QDBusConnection bus) : bus_(std::move(bus)) {}

// The result speaks for the sleep signal alone. The session search starts even if that
// subscription failed, and its failures are only traced.
bool WakeWatcher::start() {
  if (!bus_.isConnected()) return false;
  const bool subscribed =
      bus_.connect(QString::fromLatin1(service), QString::fromLatin1(managerPath), QString::fromLatin1(managerInterface),
                   QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
  if (!subscribed) traceDBusFailure("listening to logind's sleep", bus_.lastError());
  findSession();
  return subscribed;
}

void WakeWatcher::prepareForSleep(bool sleeping) {
  // logind sends true just before sleeping and false after waking, so only false counts.
  if (!sleeping && onWake) onWake();
}

void WakeWatcher::findSession() {
  // A process started outside any session (a user service) has none of its
  // own; the session it was launched for is then named in the environment.
  sessionBy(QStringLiteral("GetSessionByPID"), QVariant::fromValue(static_cast<uint>(::getpid())), [this] {
    const QString id = qEnvironmentVariable("XDG_SESSION_ID");
    // The empty fallback ends the search: if this fails too, only sleep is watched.
    if (!id.isEmpty()) sessionBy(QStringLiteral("GetSession"), id, [] {});
  });
}

void WakeWatcher::sessionBy(const QString& method, const QVariant& argument, std::function<void()> otherwise) {
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(managerPath),
                                                     QString::fromLatin1(managerInterface), method);
  // The variant's type becomes the D-Bus type: the process ID must be an unsigned integer and the
  // session ID a string, or logind finds no matching method.
  call << argument;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, method, otherwise](QDBusPendingCallWatcher* done) {
    QDBusPendingReply<QDBusObjectPath> reply = *done;
    done->deleteLater();
    if (reply.isError()) traceDBusFailure("asking logind for this session (" + method.toStdString() + ")", reply.error());
    // An empty path counts as not found, but without a trace, since no error came with it.
    if (reply.isError() || reply.value().path().isEmpty()) return otherwise();
    follow(reply.value().path());
  });
}

void WakeWatcher::follow(const QString& path) {
  // Subscribing comes before the first reading, so a change between the two is not missed.
  if (!bus_.connect(QString::fromLatin1(service), path, QString::fromLatin1(propertiesInterface),
                    QStringLiteral("PropertiesChanged"), this,
                    SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList))))
    return traceDBusFailure("listening to session " + path.toStdString(), bus_.lastError());
  // Must be set before readActive, which sends its call to this path.
  sessionPath_ = path;
  readActive(false);
}

void WakeWatcher::readActive(bool changed) {
  QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(service), sessionPath_,
                                                    QString::fromLatin1(propertiesInterface), QStringLiteral("Get"));
  get << QString::fromLatin1(sessionInterface) << QStringLiteral("Active");
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, changed](QDBusPendingCallWatcher* done) {
    QDBusPendingReply<QDBusVariant> reply = *done;
    done->deleteLater();
    if (reply.isError()) return traceDBusFailure("reading whether the session is active", reply.error());
    activeIs(reply.value().variant().toBool(), changed);
  });
}

void WakeWatcher::sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                           const QStringList& invalidated) {
  if (interface != QLatin1String(sessionInterface)) return;
  if (auto active = changed.find(QStringLiteral("Active")); active != changed.end()) {
    activeIs(active->toBool(), true);
  } else if (invalidated.contains(QStringLiteral("Active"))) {
    // The signal may name a property as invalidated without its new value, which then has to be
    // fetched. Passing true keeps it counted as a change.
    readActive(true);
  }
}

void WakeWatcher::activeIs(bool active, bool changed) {
  // logind tells of a change only: a change to active is a return, even
  // before the first reading has come back. That reading itself is none.
  const bool returned = active && (changed ? active_ != true : active_ == false);
  active_ = active;
  if (returned && onWake) onWake();
}

}  // namespace mirava
