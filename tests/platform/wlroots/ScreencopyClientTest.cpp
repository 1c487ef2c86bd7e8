// The screencopy client's connection to a compositor whose queue of
// connections is full (stopped, or busy with other clients): it ends by its
// time-out instead of waiting for the compositor to accept.

#include "platform/wlroots/ScreencopyClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "support/FullListener.h"
#include "support/TempDir.h"

namespace mirava::wlroots {
namespace {

using namespace std::chrono_literals;

TEST(ScreencopyClient, AProbeOfACompositorThatAcceptsNothingEndsByItsTimeOut) {
  test::TempDir dir;
  test::FullListener queue(dir.file("wayland-full"));
  ASSERT_TRUE(queue.full());
  test::ScopedEnv display("WAYLAND_DISPLAY", dir.file("wayland-full").c_str());
  test::ScopedEnv socket("WAYLAND_SOCKET", nullptr);
  std::atomic<bool> ended{false};
  std::optional<WaylandGlobals> globals;
  std::thread probe([&] {
    globals = probeScreencopy(1.0);
    ended = true;
  });
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!ended && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  const bool endedAlone = ended;
  // A probe still waiting to connect gets its connection (and no answer on it).
  std::thread room([&] {
    const int fd = queue.accept();
    while (fd >= 0 && !ended) std::this_thread::sleep_for(5ms);
    if (fd >= 0) ::close(fd);
  });
  probe.join();
  queue.close();
  room.join();
  EXPECT_TRUE(endedAlone) << "a compositor that accepted nothing held the probe past its time-out";
  EXPECT_FALSE(globals);
}

}  // namespace
}  // namespace mirava::wlroots
