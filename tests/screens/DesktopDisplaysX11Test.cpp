// Virtual displays under a real mutter (GNOME's window manager, which sets up
// every newly connected output its own way) on the dummy Xorg: a new display
// settles before its first picture and keeps its own mode and place.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "screens/ScreenManager.h"
#include "screens/SystemScreenBackend.h"
#include "screens/VirtualDisplay.h"
#include "support/peer/H264Decoder.h"
#include "support/screens/ScreenChecks.h"
#include "support/screens/ScreenX11Fixture.h"
#include "support/screens/SessionParts.h"
#include "support/xorg/WindowManager.h"

namespace mirava {
namespace {

const std::string kA = "AAAAAAAA-0000-4000-8000-000000000001";

// What the CRTC of the output that shows monitor `name` shows ("1366x1024
// +1440+0"), from the server's own state; empty when nothing shows it.
std::string shownFor(const std::string& display, const std::string& name) {
  const std::vector<std::string> state = test::randrState(display);
  std::string output;
  for (const std::string& line : state) {
    if (line.starts_with("monitor " + name + " ")) output = line.substr(line.rfind(' ') + 1);
  }
  if (output.empty()) return {};
  for (const std::string& line : state) {
    if (!line.starts_with("crtc ") || !line.ends_with(" " + output)) continue;
    static const std::regex shown(" ([0-9]+x[0-9]+)@[0-9.]+ (\\+-?[0-9]+\\+-?[0-9]+) ");
    std::smatch m;
    if (std::regex_search(line, m, shown)) return m[1].str() + " " + m[2].str();
  }
  return {};
}

class DesktopDisplaysX11Test : public test::ScreenX11Fixture {
 protected:
  void SetUp() override {
    ScreenX11Fixture::SetUp();
    if (HasFatalFailure()) return;
    std::string why;
    manager_ = test::WindowManager::start(display(), &why, test::WindowManager::Kind::mutter);
    ASSERT_TRUE(manager_) << why;
    backend_ = SystemScreenBackend::make(sink_);
    backend_->onStreamFailure = [this](const std::string& key, const std::string& message) {
      failures_.push_back(key + ": " + message);
    };
  }
  void TearDown() override {
    backend_.reset();
    manager_.reset();
    ScreenX11Fixture::TearDown();
  }

  // Steps the main queue with its clock following the real one: the settling
  // waits on the desktop's own pace.
  template <class Done>
  bool follow(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto last = std::chrono::steady_clock::now();
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now > deadline) return false;
      main_->advance(std::chrono::duration<double>(now - last).count());
      last = now;
      main_->runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<test::StreamStandIn> sink_ = std::make_shared<test::StreamStandIn>();
  std::unique_ptr<test::WindowManager> manager_;
  std::shared_ptr<SystemScreenBackend> backend_;
  std::vector<std::string> failures_;
};

TEST_F(DesktopDisplaysX11Test, ANewDisplaySettlesBeforeItsFirstPictureAndKeepsItsModeAndPlace) {
  std::optional<DisplayResult<ScreenRect>> result;
  backend_->startExtended(kA, "Mirava · iPad", ScreenManager::serial(kA), 1366, 1024, {1440, 0}, ScreenQuality::sd,
                          [&](DisplayResult<ScreenRect> r) { result = std::move(r); });
  ASSERT_TRUE(follow([&] { return result.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(*result)) << std::get<DisplayFailure>(*result).message;
  EXPECT_EQ(std::get<ScreenRect>(*result), (ScreenRect{1440, 0, 1366, 1024}));
  const std::string name = virtualDisplayMonitorName("iPad", ScreenManager::serial(kA));

  painter().fill(1440, 0, 1366, 1024, 0x00FF00);
  ASSERT_TRUE(follow([&] {
    auto picture = test::lastPicture(sink_->frames(kA));
    if (!picture) return false;
    auto bgr = test::centreColour(*picture);
    return bgr[1] > 200 && bgr[0] < 50 && bgr[2] < 50;
  })) << "what was drawn on the display reaches the iPad; stream failures: " << failures_.size() << " "
      << (failures_.empty() ? "" : failures_.front());
  EXPECT_EQ(shownFor(display(), name), "1366x1024 +1440+0") << "the output shows the display's own mode";
  EXPECT_EQ(backend_->bounds(kA), (ScreenRect{1440, 0, 1366, 1024}));
  EXPECT_TRUE(failures_.empty());
}

}  // namespace
}  // namespace mirava
