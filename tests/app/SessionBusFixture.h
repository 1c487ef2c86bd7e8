#pragma once
// A private session bus for a whole test program (set up before Qt first
// reaches for the session bus; NotificationDbusTest.cpp registers it), and the
// real dunst notification daemon on it, drawing on an Xvfb of its own. Every
// process started here is stopped by the object that started it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/RequestNotifier.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace mirava::test {

inline bool waitFor(const std::function<bool()>& done, int milliseconds = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One private session bus for the whole program, in place before Qt first
// reaches for the session bus.
class PrivateSessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    pid_ = startSessionBus(dir_, "<allow receive_sender=\"*\"/>", address);
    if (pid_ < 0 || address.empty()) return;
    env_ = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  }
  void TearDown() override {
    stop(pid_);
    env_.reset();
  }

  static inline std::string address;

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  std::unique_ptr<test::ScopedEnv> env_;
};

inline QDBusConnection connect(const char* name) {
  return QDBusConnection::connectToBus(QString::fromStdString(PrivateSessionBus::address), QString::fromLatin1(name));
}

// A stub object (a QDBusVirtualObject) owning `service` at `path` on a
// connection of its own named `connectionName`, while it lives; on a thread
// of its own when `ownThread` (for a stub asked while the main thread blocks).
template <class Stub>
class StubOnBus {
 public:
  template <class... Args>
  StubOnBus(QDBusConnection bus, QString connectionName, QString service, QString path, bool ownThread, Args&&... args)
      : stub(std::forward<Args>(args)...),
        bus_(std::move(bus)),
        connectionName_(std::move(connectionName)),
        service_(std::move(service)),
        path_(std::move(path)) {
    if (ownThread) {
      thread_.start();
      stub.moveToThread(&thread_);
    }
    registered_ = bus_.registerVirtualObject(path_, &stub) && bus_.registerService(service_);
  }
  ~StubOnBus() {
    bus_.unregisterService(service_);
    bus_.unregisterObject(path_);
    QDBusConnection::disconnectFromBus(connectionName_);
    thread_.quit();
    thread_.wait();
  }
  StubOnBus(const StubOnBus&) = delete;
  StubOnBus& operator=(const StubOnBus&) = delete;
  bool registered() const { return registered_; }

  Stub stub;

 private:
  QThread thread_;
  QDBusConnection bus_;
  QString connectionName_;
  QString service_;
  QString path_;
  bool registered_ = false;
};

// dunst on its own Xvfb, owning org.freedesktop.Notifications on the private bus.
class Dunst {
 public:
  Dunst() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // The write end stays open across the exec: pipe() does not mark it close-on-exec.
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "800x600x24"}, {});
    ::close(fds[1]);
    char number[16] = {};
    ssize_t got = xvfb_ > 0 ? ::read(fds[0], number, sizeof number - 1) : -1;
    ::close(fds[0]);
    if (got <= 0) return;
    display_ = ":" + std::to_string(std::strtol(number, nullptr, 10));
    // Markup on, as in dunst's shipped configuration.
    std::ofstream(dir_.file("dunstrc")) << "[global]\nmarkup = full\n";
    dunst_ = spawn({"dunst", "-config", dir_.file("dunstrc")}, {"DISPLAY=" + display_});
    QDBusConnection bus = QDBusConnection::sessionBus();
    ready_ = waitFor([&] {
      return bus.interface() && bus.interface()->isServiceRegistered(QString::fromLatin1(RequestNotifier::service)).value();
    });
  }
  ~Dunst() {
    stop(dunst_);
    stop(xvfb_);
  }
  bool ready() const { return ready_; }

  // `dunstctl count displayed`, asked over the bus.
  int displayed() const {
    QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(RequestNotifier::service),
                                                      QString::fromLatin1(RequestNotifier::path),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.dunstproject.cmd0") << QStringLiteral("displayedLength");
    QDBusMessage reply = QDBusConnection::sessionBus().call(get);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return -1;
    return reply.arguments().front().value<QDBusVariant>().variant().toInt();
  }
  // The bodies of the notifications dunst has closed, newest first, as it got them.
  std::vector<std::string> historyBodies() const {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(RequestNotifier::service),
                                                       QString::fromLatin1(RequestNotifier::path),
                                                       QStringLiteral("org.dunstproject.cmd0"),
                                                       QStringLiteral("NotificationListHistory"));
    QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    std::vector<std::string> bodies;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return bodies;
    const QDBusArgument list = reply.arguments().front().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
      QVariantMap entry;
      list >> entry;
      QVariant body = entry.value(QStringLiteral("body"));
      if (body.canConvert<QDBusVariant>()) body = body.value<QDBusVariant>().variant();
      bodies.push_back(body.toString().toStdString());
    }
    list.endArray();
    return bodies;
  }
  // `dunstctl action 0`: the default action of the newest notification.
  void clickNewest() const {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(RequestNotifier::service),
                                                       QString::fromLatin1(RequestNotifier::path),
                                                       QStringLiteral("org.dunstproject.cmd0"),
                                                       QStringLiteral("NotificationAction"));
    call << 0u;
    QDBusConnection::sessionBus().call(call);
  }

 private:
  test::TempDir dir_;
  pid_t xvfb_ = -1;
  pid_t dunst_ = -1;
  std::string display_;
  bool ready_ = false;
};

}  // namespace mirava::test
