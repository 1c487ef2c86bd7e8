// The user's windows keep their place on their monitor, to the pixel, while
// virtual displays come, move and go: under each desktop's real window manager
// (openbox, LXQt, XFCE, mutter, KWin) and with none, on the dummy Xorg. Where
// a display must lie left of or above everything, X shifts the real monitors,
// and the windows shift with them and back, framed and with borders of their
// own as xterm has.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/SerialQueue.h"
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
  std::optional<test::WindowManager::Kind> desktop;
};
std::ostream& operator<<(std::ostream& out, const WindowCase& c) { return out << c.name; }

class WindowPlacesX11Test : public test::XServerFixture, public ::testing::WithParamInterface<WindowCase> {
 protected:
  void SetUp() override {
    XServerFixture::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam().desktop) {
      if (const std::string gone = test::WindowManager::goneFromThisRelease(*GetParam().desktop); !gone.empty())
        GTEST_SKIP() << gone;
      std::string why;
      manager_ = test::WindowManager::start(display(), &why, *GetParam().desktop);
      ASSERT_TRUE(manager_) << why;
    }
    clients_ = test::ClientWindows::connect(display());
    ASSERT_TRUE(clients_);
    // One near the top left, one in the middle, one at the
    // bottom right of the main display (1440 x 900); borders of 0, 1 and 2.
    int border = 0;
    for (auto [x, y] : std::vector<Place>{{120, 160}, {500, 300}, {1100, 600}}) {
      windows_.push_back(clients_->open(x, y, 300, 200, border++));
    }
    if (GetParam().desktop) {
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

  // A display made as the screen backend makes it: where the desktop sets up
  // a new output its own way (mutter, xfsettingsd), it has done so first.
  DisplayResult<VDHandle> made(const std::string& name, std::uint32_t serial, DisplayOrigin origin) {
    auto made = ExtendedDesktop::createSized(name, serial, 1366, 1024, origin);
    if (auto* handle = std::get_if<VDHandle>(&made)) {
      auto settled = std::make_shared<std::atomic<bool>>(false);
      auto wait = ExtendedDesktop::settle(handle->displayID, [settled] { *settled = true; }, queue_);
      EXPECT_TRUE(waitFor([&] { return settled->load(); })) << "settled";
    }
    return made;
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

  // The windows stayed where they are for 40 looks in a row (a manager may
  // place a new window in steps: mutter first puts it in a corner).
  bool settled() {
    auto now = relative();
    unchanged_ = now == last_ ? unchanged_ + 1 : 0;
    last_ = now;
    return unchanged_ >= 40;
  }

  // The windows are where they started on the main display; waits for the
  // window manager to carry out the moves and for the windows to stay put
  // there (a manager may carry out a move in steps).
  void expectInPlace(const std::string& when) {
    int still = 0;
    waitFor([&] {
      still = relative() == start_ ? still + 1 : 0;
      return still >= 40;
    }, 10s);
    EXPECT_EQ(relative(), start_) << when;
  }

  SerialQueue queue_{"Mirava.test.settle"};
  std::unique_ptr<test::WindowManager> manager_;
  std::unique_ptr<test::ClientWindows> clients_;
  std::vector<unsigned long> windows_;
  std::vector<Place> start_;
  std::vector<Place> last_;
  int unchanged_ = 0;
};

TEST_P(WindowPlacesX11Test, WindowsStayOnTheirMonitorAsDisplaysComeMoveAndGo) {
  // Twice over: a shift that is off by a pixel grows with every round.
  for (int round = 1; round <= 2; ++round) {
    const std::string when = " (round " + std::to_string(round) + ")";
    {
      // Right of the main display at the top: nothing shifts.
      auto right = made("right", 1, {1440, 0});
      ASSERT_TRUE(std::holds_alternative<VDHandle>(right));
      EXPECT_EQ(mainCorner(), (Place{0, 0}));
      expectInPlace("beside the main display" + when);

      // Moved left of everything: the main display shifts right, its windows with it.
      ASSERT_TRUE(ExtendedDesktop::move(std::get<VDHandle>(right).displayID, {-1366, 0}));
      EXPECT_EQ(mainCorner(), (Place{1366, 0}));
      expectInPlace("with the display moved to the left" + when);

      // Back to the right: everything shifts back.
      ASSERT_TRUE(ExtendedDesktop::move(std::get<VDHandle>(right).displayID, {1440, 0}));
      EXPECT_EQ(mainCorner(), (Place{0, 0}));
      expectInPlace("with the display moved back" + when);
    }
    expectInPlace("after the display left" + when);

    {
      // A saved place left of everything: the display comes there at once.
      auto left = made("left", 3, {-1366, 200});
      ASSERT_TRUE(std::holds_alternative<VDHandle>(left));
      EXPECT_EQ(mainCorner(), (Place{1366, 0}));
      expectInPlace("with a display coming on the left" + when);
    }
    EXPECT_EQ(mainCorner(), (Place{0, 0}));
    expectInPlace("after the display on the left left" + when);

    {
      // A saved place above and left of everything shifts both ways.
      auto above = made("above", 2, {-200, -1024});
      ASSERT_TRUE(std::holds_alternative<VDHandle>(above));
      EXPECT_EQ(mainCorner(), (Place{200, 1024}));
      expectInPlace("with a display above" + when);
    }
    EXPECT_EQ(mainCorner(), (Place{0, 0}));
    expectInPlace("after the display above left" + when);
  }
}

using Kind = test::WindowManager::Kind;
INSTANTIATE_TEST_SUITE_P(Desktops, WindowPlacesX11Test,
                         ::testing::Values(WindowCase{"NoWindowManager", std::nullopt},
                                           WindowCase{"Openbox", Kind::openbox}, WindowCase{"Lxqt", Kind::lxqt},
                                           WindowCase{"Xfce", Kind::xfce}, WindowCase{"Mutter", Kind::mutter},
                                           WindowCase{"Kwin", Kind::kwin}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirava
