// The user's windows keep their place on their monitor while virtual displays
// come, move and go: under a real window manager (openbox) and with none, on
// the dummy Xorg. Where a display must lie left of or above everything, X
// shifts the real monitors, and the windows shift with them and back.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "screens/DisplaySpace.h"
#include "screens/ExtendedDesktop.h"
#include "support/xorg/WindowManager.h"
#include "support/xorg/XServerFixture.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;
using Place = std::pair<int, int>;

struct WindowCase {
  const char* name;
  bool withManager;
};
std::ostream& operator<<(std::ostream& out, const WindowCase& c) { return out << c.name; }

class WindowPlacesX11Test : public test::XServerFixture, public ::testing::WithParamInterface<WindowCase> {
 protected:
  void SetUp() override {
    XServerFixture::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam().withManager) {
      std::string why;
      manager_ = test::WindowManager::start(display(), &why);
      ASSERT_TRUE(manager_) << why;
    }
    clients_ = test::ClientWindows::connect(display());
    ASSERT_TRUE(clients_);
    // One just under where a panel would be, one in the middle, one at the
    // bottom right of the main display (1440 x 900).
    for (auto [x, y] : std::vector<Place>{{40, 30}, {500, 300}, {1100, 640}}) {
      windows_.push_back(clients_->open(x, y, 300, 200));
    }
    if (GetParam().withManager) {
      for (unsigned long w : windows_) ASSERT_TRUE(waitFor([&] { return clients_->managed(w); })) << "managed";
    }
    ASSERT_TRUE(waitFor([&] { return settled(); }));
    start_ = relative();
  }
  void TearDown() override {
    clients_.reset();
    manager_.reset();
    XServerFixture::TearDown();
  }

  template <class Done>
  static bool waitFor(Done done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The main display's top-left in X coordinates.
  static Place mainCorner() {
    auto connection = x11::Connection::shared();
    if (!connection) return {};
    DisplaySpace space = DisplaySpace::read(*connection);
    return {static_cast<int>(space.originX), static_cast<int>(space.originY)};
  }

  // Each window's place relative to the main display's corner.
  std::vector<Place> relative() {
    const Place corner = mainCorner();
    std::vector<Place> places;
    for (unsigned long w : windows_) {
      auto at = clients_->place(w);
      places.push_back(at ? Place{at->first - corner.first, at->second - corner.second} : Place{-99999, -99999});
    }
    return places;
  }

  // The windows stopped moving since the last look.
  bool settled() {
    auto now = relative();
    bool same = now == last_;
    last_ = now;
    return same;
  }

  // The windows are where they started on the main display; waits for the
  // window manager to carry out the moves.
  void expectInPlace(const std::string& when) {
    waitFor([&] { return relative() == start_; }, 10s);
    EXPECT_EQ(relative(), start_) << when;
  }

  std::unique_ptr<test::WindowManager> manager_;
  std::unique_ptr<test::ClientWindows> clients_;
  std::vector<unsigned long> windows_;
  std::vector<Place> start_;
  std::vector<Place> last_;
};

TEST_P(WindowPlacesX11Test, WindowsStayOnTheirMonitorAsDisplaysComeMoveAndGo) {
  {
    // Right of the main display at the top: nothing shifts.
    auto right = ExtendedDesktop::createSized("right", 1, 1366, 1024, {1440, 0});
    ASSERT_TRUE(std::holds_alternative<VDHandle>(right));
    EXPECT_EQ(mainCorner(), (Place{0, 0}));
    expectInPlace("beside the main display");

    // Moved left of everything: the main display shifts right, its windows with it.
    ASSERT_TRUE(ExtendedDesktop::move(std::get<VDHandle>(right).displayID, {-1366, 0}));
    EXPECT_EQ(mainCorner(), (Place{1366, 0}));
    expectInPlace("with the display moved to the left");

    // Back to the right: everything shifts back.
    ASSERT_TRUE(ExtendedDesktop::move(std::get<VDHandle>(right).displayID, {1440, 0}));
    EXPECT_EQ(mainCorner(), (Place{0, 0}));
    expectInPlace("with the display moved back");
  }
  expectInPlace("after the display left");

  {
    // A saved place above and left of everything shifts both ways.
    auto above = ExtendedDesktop::createSized("above", 2, 1366, 1024, {-200, -1024});
    ASSERT_TRUE(std::holds_alternative<VDHandle>(above));
    EXPECT_EQ(mainCorner(), (Place{200, 1024}));
    expectInPlace("with a display above");
  }
  EXPECT_EQ(mainCorner(), (Place{0, 0}));
  expectInPlace("after the display above left");
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowPlacesX11Test,
                         ::testing::Values(WindowCase{"Openbox", true}, WindowCase{"NoWindowManager", false}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirava
