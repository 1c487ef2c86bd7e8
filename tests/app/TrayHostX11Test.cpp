// An XEmbed system tray is told by the owner of the _NET_SYSTEM_TRAY_S<n>
// selection on the program's display: a tray that takes it after start is
// seen, and one that lets it go is no longer counted. Asked of a dummy Xorg
// of the test's own; no session bus is reached.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/x11/X11Connection.h"

#include "app/StatusItem.h"
#include "app/TraySupport.h"
#include "support/TempDir.h"
#include "support/xorg/LockHolder.h"
#include "support/xorg/XServerFixture.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace mirava {
namespace {

class TrayHostX11Test : public test::XServerFixture {};

TEST_F(TrayHostX11Test, ATraySelectionOwnerCountsAsAHost) {
  test::ensureCoreApplication("app_x11_tests");  // for QtDBus
  test::TempDir home;
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home.file("no-bus")).c_str());

  Display* tray = XOpenDisplay(display().c_str());
  ASSERT_NE(tray, nullptr);
  EXPECT_FALSE(trayHostAvailable());
  const Atom selection = XInternAtom(tray, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(tray))).c_str(), False);
  const Window manager = XCreateSimpleWindow(tray, DefaultRootWindow(tray), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(tray, selection, manager, CurrentTime);
  XSync(tray, False);
  EXPECT_TRUE(trayHostAvailable());
  XSetSelectionOwner(tray, selection, None, CurrentTime);
  XSync(tray, False);
  EXPECT_FALSE(trayHostAvailable());
  XCloseDisplay(tray);
}

// Whoever holds the shared connection may be waiting for a stalled server:
// the question returns at once on the main thread, and its answer comes on
// the event loop.
TEST_F(TrayHostX11Test, TheTrayQuestionWaitsForNoHolderOfTheSharedConnection) {
  test::ensureCoreApplication("app_x11_tests");
  auto connection = x11::Connection::shared();
  ASSERT_TRUE(connection);
  test::LockHolder<std::recursive_mutex> holder(connection->lock());
  QObject context;
  std::optional<bool> host;
  askTrayHost(nullptr, &context, [&](bool found) { host = found; });
  EXPECT_TRUE(holder.holding()) << "the main thread waited for the holder";
  holder.release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!host && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(host, std::optional<bool>(false));
}

}  // namespace
}  // namespace mirava
