#include "app/SystemShell.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <QApplication>
#include <QIcon>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <csignal>

#include "app/BusLink.h"
#include "app/DesktopAppearance.h"
#include "app/DisplaySystemChoice.h"
#include "app/MainWindow.h"
#include "app/QtMainQueue.h"
#include "app/ReportedScreens.h"
#include "app/SessionActionTargets.h"
#include "app/ShellChrome.h"
#include "app/UpdateCommands.h"
#include "app/WakeWatcher.h"
#include "app/WindowFrameSync.h"
#include "browser/ResourcePath.h"
#include "app/RequestNotifier.h"
#include "platform/SingleInstance.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/wayland/ActivationToken.h"
#include "platform/Trace.h"
#include "platform/x11/X11Connection.h"
#include "screens/DisplaySystem.h"
#include "screens/DisplaySession.h"
#include "services/MacDescription.h"
#include "services/Updater.h"
#include "window/ConnectionView.h"

namespace mirava {

namespace {

int signalPipe[2] = {-1, -1};
// The same signal for the bound on the end, which does not run on the main thread.
int endPipe[2] = {-1, -1};

void onSignal(int) {
  char byte = 1;
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
  if (endPipe[1] >= 0) written = ::write(endPipe[1], &byte, 1);
}

// Seconds after a termination signal before the X server is asked whether it
// answers, and how long it has to answer.
constexpr double kEndWait = 1.0;
constexpr double kAnswerWait = 0.5;

// Ends the process where the X server does not answer once a termination
// signal came: the main thread talks to that server in the X11 display layer
// and would wait for it, and what it would remove there cannot be removed
// until it answers; the next start removes what is left. While the server
// answers, the usual end is waited for, however long it takes.
void boundTheEndByTheXServer() {
  if (::pipe2(endPipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    char byte;
    while (::read(endPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    do {
      std::this_thread::sleep_for(std::chrono::duration<double>(kEndWait));
    } while (x11::Connection::answersWithin(kAnswerWait));
    trace("Mirava: the X server does not answer; the program ends without it, and its next start removes the "
          "displays left there");
    std::fflush(stdout);
    ::_exit(0);
  }).detach();
}

// SIGINT and SIGTERM reach the event loop as a readable socket.
std::unique_ptr<QSocketNotifier> watchSignals(std::function<void()> handler) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return nullptr;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  auto notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [handler = std::move(handler)] {
    char byte;
    [[maybe_unused]] auto got = ::read(signalPipe[0], &byte, 1);
    handler();
  });
  return notifier;
}

void centre(QWidget& window) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    window.move(area.center() - QPoint(window.width() / 2, window.height() / 2));
  }
}

void bringToFront(QWidget& window) {
  if (window.isMinimized()) window.showNormal();
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace

void connectDisplayChanges(DisplayWatch& monitor, std::weak_ptr<AppDelegate> delegate) {
  monitor.onChange = [delegate] {
    if (auto self = delegate.lock()) self->displayConfigurationChanged();
  };
}

int SystemShell::run(QApplication& application, SingleInstance* instance) {
  auto queue = std::make_shared<QtMainQueue>();
  setMainQueue(queue);
  application.setApplicationName("Mirava");
  application.setQuitOnLastWindowClosed(false);

  // Both buses are asked off the main thread from the start; each part that
  // needs one takes it up once it answers.
  BusLink sessionBus(BusLink::Bus::session);
  BusLink systemBus(BusLink::Bus::system);

  setDisplaySystem(chooseDisplaySystem(&sessionBus));
  trace("Mirava: display system " + displaySystem().name());
  // Monitors a crashed run left behind go before anything is placed.
  displaySystem().removeStale();
  DisplayCapability::probe = [] { return displaySystem().virtualDisplayAvailable(); };

  // Light or dark as the desktop is, before the first window is drawn.
  DesktopAppearance appearance;
  appearance.start();
  sessionBus.whenConnected(&appearance, [&appearance](const QDBusConnection& bus) { appearance.useBus(bus); });
  // Before the first menu bar and window, which reach for the bus through Qt.
  sessionBus.settleToolkit(BusLink::answerLimit + 0.5);

  if (auto icon = resourcePath("mirava.svg")) {
    QIcon picture(QString::fromStdString(*icon));
    if (!picture.isNull()) application.setWindowIcon(picture);
  }

  auto ports = makeSystemPorts();
  setScreenSource(desktopScreens);
  auto window = std::make_unique<MainWindow>();
  auto store = std::make_shared<FrameStore>();
  std::weak_ptr<AppDelegate> weak;
  auto quit = [&weak, &application] {
    if (auto self = weak.lock()) {
      self->terminate([&application] { application.quit(); });
    } else {
      application.quit();
    }
  };

  // The menus, the menu-bar item, notifications and the actions the delegate passes on.
  ShellChrome::Parts chromeParts;
  chromeParts.window = window.get();
  chromeParts.view = &window->view();
  chromeParts.session = ports.session;
  chromeParts.targets =
      std::make_shared<SessionActionTargets>(ports.display->native(), ports.display->screens());
  chromeParts.store = store;
  chromeParts.updater = std::make_shared<UpdaterLink>(Updater::shared());
  chromeParts.desktop = std::make_shared<SystemDesktopServices>();
  chromeParts.captureAccess = [desktop = ports.desktop] { return desktop->captureAccess(); };
  std::unique_ptr<ShellChrome> chrome;
  chromeParts.quit = [&chrome, quit] {
    if (chrome) chrome->terminate();
    quit();
  };
  chrome = std::make_unique<ShellChrome>(chromeParts);

  AppDelegate::Parts parts;
  parts.session = ports.session;
  parts.desktop = ports.desktop;
  parts.services = ports.services;
  parts.services.carryOut = [&chrome](const ConnectionViewValues::Action& action) { chrome->carryOut(action); };
  parts.store = store;
  parts.window = chrome->windowPort(std::make_shared<ConnectionViewPort>(window->view()));
  auto delegate = AppDelegate::make(std::move(parts));
  weak = delegate;
  chrome->attach(delegate);
  chrome->makeMainMenu();
  chrome->makeMenuBar();
  // Qt's tray speaks StatusNotifierItem only over Qt's own connection: where
  // that was given up, only an X11 tray can host the item.
  sessionBus.whenConnected(window.get(), [&chrome, tray = !sessionBus.toolkitCut()](const QDBusConnection& bus) {
    if (chrome) chrome->useSessionBus(bus, tray);
  });
  Updater::shared().onAvailable = [&chrome](const UpdateProtocol::Response& reply) { chrome->updateAvailable(reply); };

  window->view().onAction = [weak](const ConnectionViewValues::Action& action) {
    if (auto self = weak.lock()) self->handle(action);
  };
  window->onClose = chromeParts.quit;
  auto signalWatch = watchSignals(chromeParts.quit);
  if (displaySystem().name() == "x11") boundTheEndByTheXServer();

  // The watch looks again on its own when no change came for a while.
  auto displays = displaySystem().watch(*queue);
  connectDisplayChanges(*displays, weak);
  displays->start();

  std::unique_ptr<WakeWatcher> wake;
  systemBus.whenConnected(&application, [&wake, weak](const QDBusConnection& bus) {
    wake = std::make_unique<WakeWatcher>(bus);
    wake->onWake = [weak] {
      if (auto self = weak.lock()) self->systemWoke();
    };
    wake->start();
  });

  std::vector<std::string> arguments;
  for (const auto& argument : QCoreApplication::arguments()) arguments.push_back(argument.toStdString());
  delegate->launch(arguments);

  centre(*window);
  // Before the window is first shown: the window manager reads it then.
  auto frameSync = WindowFrameSync::attach(*window);
  bringToFront(*window);
  // Tokens of the program's own are asked for here, off the main thread.
  auto activation = std::make_shared<SerialQueue>("Mirava.activation");
  if (instance) {
    const bool onWayland = QGuiApplication::platformName() == QLatin1String("wayland");
    instance->listen([queue, activation, onWayland, shown = QPointer<MainWindow>(window.get())](const std::string& token) {
      // Qt's Wayland platform activates with the token it finds here.
      auto show = [queue, shown](std::string with) {
        queue->async([shown, with] {
          if (!with.empty()) qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(with));
          if (shown) bringToFront(*shown);
        });
      };
      if (!onWayland || !token.empty()) {
        show(token);
        return SingleInstance::Showing::raised;
      }
      // A Wayland desktop raises a window only for the launch whose token it
      // carries. Without one, a token of the program's own asks for the user's
      // attention instead, as the desktop shows it (GNOME: "Mirava is ready").
      activation->async([show] {
        show(wayland::requestActivationToken(RequestNotifier::desktopEntry, 2000).value_or(""));
      });
      return SingleInstance::Showing::attention;
    });
  }

  int code = application.exec();
  if (instance) instance->stopListening();

  displays->stop();
  Updater::shared().onAvailable = nullptr;
  setScreenSource(nullptr);
  delegate.reset();
  chrome.reset();
  frameSync.reset();
  window.reset();
  ports = {};
  // Whatever the screens did not release is removed before the process ends.
  displaySystem().removeStale();
  setDisplaySystem(nullptr);
  return code;
}

}  // namespace mirava
