// Whether a bus answers, asked of a real dbus-daemon: one at work answers;
// the same daemon stopped (SIGSTOP) is silent within the bound and answers
// again once continued; a listener that accepts and never speaks, or whose
// queue is full, is silent; nothing listening, or an address only libdbus
// can reach, says so.

#include "platform/BusProbe.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/SilentBus.h"
#include "support/TempDir.h"

namespace mirava {
namespace {

TEST(BusProbeTest, ARunningDaemonAnswersAndAStoppedOneIsSilent) {
  test::TempDir dir;
  std::string address;
  pid_t daemon = test::startSessionBus(dir, "", address);
  ASSERT_GT(daemon, 0);
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(askBus(address, 30), BusAnswer::answers);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  EXPECT_EQ(askBus(address, 0.5), BusAnswer::silent);
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  EXPECT_EQ(askBus(address, 30), BusAnswer::answers);
  test::stop(daemon);
  EXPECT_EQ(askBus(address, 30), BusAnswer::absent);
}

TEST(BusProbeTest, AListenerThatNeverSpeaksOrWhoseQueueIsFullIsSilent) {
  for (bool accepting : {true, false}) {
    SCOPED_TRACE(accepting ? "accepts and never speaks" : "its queue is full");
    test::SilentBus bus(accepting);
    ASSERT_TRUE(bus.ready());
    EXPECT_EQ(askBus(bus.address(), 0.5), BusAnswer::silent);
  }
}

TEST(BusProbeTest, WhatCannotBeAskedSaysSo) {
  test::TempDir dir;
  EXPECT_EQ(askBus("unix:path=" + dir.file("nothing"), 30), BusAnswer::absent);
  EXPECT_EQ(askBus("autolaunch:", 30), BusAnswer::unknown);
  EXPECT_EQ(askBus("", 30), BusAnswer::unknown);
  EXPECT_EQ(askBus("unix:path=" + dir.file("nothing") + ";autolaunch:", 30), BusAnswer::unknown);
}

}  // namespace
}  // namespace mirava
