#pragma once
// A private session bus for a whole test program (set up before Qt first
// reaches for the session bus; NotificationDbusTest.cpp registers it), and the
// real dunst notification daemon on it, drawing on an Xvfb of its own. Every
// process started here is stopped by the object that started it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/RequestNotifier.h"
#include "support/ChildEnvironment.h"
#include "support/TempDir.h"

namespace mirava::test {

inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> envStrings = childEnvironment(extraEnv);
  std::vector<char*> envp, argv;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!std::getenv("MIRAVA_TEST_DEBUG")) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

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
    const std::string socket = dir_.file("bus");
    std::ofstream(dir_.file("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
           "</policy></busconfig>\n";
    pid_ = spawn({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + dir_.file("bus.conf")}, {});
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ < 0 || !std::filesystem::exists(socket)) return;
    address = "unix:path=" + socket;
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
    std::ofstream(dir_.file("dunstrc")) << "[global]\n";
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
