// The sway client against a real headless sway that stops for a while (a
// busy or stalled compositor): a one-off reading of the outputs that fails
// meanwhile is told as a failure, and once sway answers again the watcher
// tells its outputs, though they are the ones it read itself before the stall.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch/ManualQueue.h"
#include "platform/wlroots/SwayClient.h"
#include "support/wayland/SwaySession.h"

namespace mirava::wlroots {
namespace {

using namespace std::chrono_literals;
using Reading = std::optional<std::vector<SwayOutput>>;

template <class Done>
bool pumpUntil(ManualQueue& main, Done done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    main.runPending();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What an owner of the client hears of the outputs, by either way of asking:
// the last reading wins.
TEST(SwayClientWaylandTest, AfterAOneOffReadingFailedInAStallTheWatcherTellsTheOutputsAgain) {
  std::string why;
  auto session = test::SwaySession::start({}, &why);
  ASSERT_TRUE(session) << why;
  ManualQueue main;
  std::optional<Reading> heard;
  {
    // Requests give up after 2 s; the watcher reads every 5 s, so the one-off
    // reading asked right after its first one is the one that meets the stall,
    // and the watcher's next one comes once sway runs again.
    SwayClient client(session->ipcSocket(), main, 2);
    client.watch(5, [&](Reading outputs) { heard = std::move(outputs); });
    ASSERT_TRUE(pumpUntil(main, [&] { return heard && *heard && !(*heard)->empty(); })) << "sway's outputs were not read";
    ASSERT_EQ(::kill(session->swayPid(), SIGSTOP), 0);
    bool failed = false;
    client.outputs([&](Reading outputs) {
      failed = !outputs;
      heard = std::move(outputs);
    });
    const bool told = pumpUntil(main, [&] { return failed; });
    ::kill(session->swayPid(), SIGCONT);
    ASSERT_TRUE(told) << "a reading of a stopped sway was not told as a failure";
    EXPECT_TRUE(pumpUntil(main, [&] { return *heard && !(*heard)->empty(); }, 60s))
        << "sway answers again, but its outputs were not told";
  }
  main.runPending();
}

}  // namespace
}  // namespace mirava::wlroots
