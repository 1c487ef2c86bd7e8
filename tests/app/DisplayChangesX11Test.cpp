// Monitor changes on a real X server reach the delegate's debounce: a burst of
// them gives one layout re-read 0.4 s (on the fake clock) after the last.

#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/ShellFakes.h"
#include "app/SystemShell.h"
#include "screens/DisplayChangeMonitor.h"
#include "services/ManualMain.h"
#include "support/xorg/XServerFixture.h"
#include "window/MemoryDefaultsScope.h"

namespace mirava {
namespace {

class DisplayChangesX11Test : public test::XServerFixture {};

TEST_F(DisplayChangesX11Test, BurstOfMonitorChangesGivesOneLayoutReread) {
  test::ManualMain main;
  test::MemoryDefaultsScope defaults;
  auto log = std::make_shared<test::CallLog>();
  auto session = std::make_shared<test::FakeSession>(log);
  AppDelegate::Parts parts;
  parts.session = session;
  parts.desktop = std::make_shared<test::FakeDesktop>();
  parts.window = std::make_shared<test::FakeWindow>();
  parts.now = main.queue().clock();
  auto delegate = AppDelegate::make(std::move(parts));

  DisplayChangeMonitor monitor(main.queue());
  connectDisplayChanges(monitor, delegate);
  ASSERT_TRUE(monitor.start());

  ASSERT_TRUE(painter().addMonitor("TEST-A", 0, 0, 640, 480));
  ASSERT_TRUE(painter().addMonitor("TEST-B", 640, 0, 640, 480));
  painter().deleteMonitor("TEST-A");
  painter().sync();
  monitor.poll();
  ASSERT_TRUE(main.runUntil([&] { return main.queue().pendingCount() >= 1; }));
  main.queue().runPending();

  main.queue().advance(0.39);
  EXPECT_EQ(log->count("systemLayoutChanged"), 0);
  main.queue().advance(0.02);
  EXPECT_EQ(log->count("systemLayoutChanged"), 1);
  monitor.stop();
}

}  // namespace
}  // namespace mirava
