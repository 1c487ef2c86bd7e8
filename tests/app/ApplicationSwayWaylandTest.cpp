// The real program in a headless sway session: it picks the sway display
// system from SWAYSOCK, a remembered iPad (the native test peer) is admitted
// and streams a headless output of its own size, a move made through swaymsg
// becomes the iPad's saved place, and the output a killed run left is found
// at the next start (parked and reused on sway 1.7, unplugged on 1.8 and
// later). Each test runs in a network namespace of its own.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/ApplicationSession.h"
#include "support/wayland/SwaySession.h"

namespace mirava {
namespace {

using test::rememberedID;
using test::waitFor;

class ApplicationSwayWaylandTest : public test::ApplicationSession<test::SwaySession> {
 protected:
  // sway's outputs as "NAME x,y WxH".
  std::vector<std::string> outputs() const {
    std::vector<std::string> told;
    auto json = nlohmann::json::parse(session_->swaymsg("-t get_outputs"), nullptr, false);
    if (!json.is_array()) return told;
    for (const auto& o : json) {
      const auto& r = o["rect"];
      told.push_back(o["name"].get<std::string>() + " " + std::to_string(r["x"].get<int>()) + "," +
                     std::to_string(r["y"].get<int>()) + " " + std::to_string(r["width"].get<int>()) + "x" +
                     std::to_string(r["height"].get<int>()));
    }
    return told;
  }

  std::optional<ScreenOrigin> savedOrigin() {
    FileDefaults store(home_.file("config/mirava/defaults.json"));
    auto registry = DeviceRegistry::standard(store, {});
    return registry->screenSettings(rememberedID).origin;
  }
};

TEST_F(ApplicationSwayWaylandTest, AnIPadStreamsAHeadlessOutputWhoseMoveIsSavedAndAKilledRunsOutputIsFoundAgain) {
  const std::string credential = rememberBeforeLaunch();
  ASSERT_FALSE(credential.empty());
  launch();
  ASSERT_TRUE(waitFor([&] { return output().find("Mirava: display system sway") != std::string::npos; },
                      std::chrono::seconds(30)))
      << output();
  {
    test::NativePeer peer;
    admit(peer, credential, 2048, 1536);
    if (HasFatalFailure()) return;
    auto picture = peer.latestPicture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1024);
    EXPECT_EQ(picture->height, 768);
    // Its own output of the iPad's size in points, right of the main one (placed by the usual rule).
    const auto now = outputs();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0], "HEADLESS-1 0,0 1440x900");
    EXPECT_TRUE(now[1].starts_with("HEADLESS-2 1440,") && now[1].ends_with(" 1024x768")) << now[1];
    // The user moves it below the main output: the program keeps that as its saved place.
    ASSERT_FALSE(session_->swaymsg("output HEADLESS-2 pos 0 900").empty());
    EXPECT_TRUE(waitFor([&] { return savedOrigin() == ScreenOrigin{0, 900}; }, std::chrono::seconds(20))) << output();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // sway keeps the output of a killed program.
  EXPECT_EQ(outputs().size(), 2u);
  launch();
  test::NativePeer peer;
  admit(peer, credential, 2048, 1536);
  if (HasFatalFailure()) return;
  // At its saved place again, and no output more than one per iPad.
  const std::string name = session_->canUnplug() ? "HEADLESS-3" : "HEADLESS-2";
  EXPECT_TRUE(waitFor(
      [&] { return outputs() == std::vector<std::string>{"HEADLESS-1 0,0 1440x900", name + " 0,900 1024x768"}; },
      std::chrono::seconds(20)))
      << ::testing::PrintToString(outputs()) << output();
}

}  // namespace
}  // namespace mirava
