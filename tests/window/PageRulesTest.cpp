/*
 * Checks the PageRules functions, which work out progress, connection mode, wording and zoom from
 * a page, a view state, a version text or a viewport map. Each test fills plain values by hand,
 * calls the rule directly and compares the result, with no widget involved. Several tests change
 * one State step by step, so their assertions depend on the lines above them. Those covering both
 * languages expect English first and Chinese after the setCurrentAppLanguage call.
 */
#include "window/PageRules.h"

#include <gtest/gtest.h>

#include "window/MemoryDefaultsScope.h"

namespace mirava {
namespace {

using V = ConnectionViewValues;
using Page = V::Page;
using State = V::State;
using PageRules::SetupProgress;

// Typed out by hand: nothing ties it to the enum, so a page missing here is skipped by the loop in
// the display test.
constexpr Page allPages[] = {Page::home,   Page::setup,     Page::browser,  Page::store,   Page::pairing, Page::verification,
                             Page::legacy, Page::connected, Page::settings, Page::version, Page::devices};

V::Device device(ConnectionMode mode = ConnectionMode::lan) {
  V::Device d;
  d.id = "a";
  d.mode = mode;
  return d;
}

class PageRulesTest : public ::testing::Test {
 protected:
  test::MemoryDefaultsScope defaults;
};

TEST_F(PageRulesTest, SetupProgressByPage) {
  State none;
  State connected;
  connected.devices = {device()};
  State requested;
  requested.connectionRequest = V::ConnectionRequest{};
  struct Case {
    Page page;
    std::optional<SetupProgress> none, connected, requested;
  };
  const std::optional<SetupProgress> absent;
  // A connected device finishes the setup pages but not pairing, which stays at connect; a request
  // alone lifts install to connect. Verification starts at connect even with nothing pending.
  const SetupProgress install{1, 0}, connect{2, 1}, done{3, 3};
  const Case cases[] = {
      {Page::home, absent, absent, absent},
      {Page::browser, absent, absent, absent},
      {Page::store, absent, absent, absent},
      {Page::settings, absent, absent, absent},
      {Page::devices, absent, absent, absent},
      {Page::connected, absent, absent, absent},
      {Page::pairing, connect, connect, connect},
      {Page::setup, install, done, connect},
      {Page::legacy, install, done, connect},
      {Page::version, install, done, connect},
      {Page::verification, connect, done, connect},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageRules::setupProgress(c.page, none), c.none) << static_cast<int>(c.page);
    EXPECT_EQ(PageRules::setupProgress(c.page, connected), c.connected) << static_cast<int>(c.page);
    EXPECT_EQ(PageRules::setupProgress(c.page, requested), c.requested) << static_cast<int>(c.page);
  }
}

TEST_F(PageRulesTest, DisplayActiveFollowsTheBrowserOrTheSession) {
  State browser;
  browser.browserVisit = 1;
  browser.permissionGranted = true;
  browser.browserConfirmed = true;
  State session;
  session.devices = {device()};
  session.permissionGranted = true;
  session.running = true;
  session.displayConfirmed = true;

  // No device and no running session here: the visit, the permission and the confirmation suffice
  // on whichever page is shown.
  for (Page page : allPages) EXPECT_TRUE(PageRules::displayActive(page, browser));
  EXPECT_TRUE(PageRules::displayActive(Page::connected, session));
  // On the browser page only the browser counts, devices or not.
  EXPECT_FALSE(PageRules::displayActive(Page::browser, session));
  State both = session;
  both.browserVisit = 1;
  both.browserConfirmed = true;
  EXPECT_TRUE(PageRules::displayActive(Page::browser, both));

  // Takes the state by value, so each call breaks one condition in a copy and leaves browser and
  // session whole for the next.
  auto without = [](State s, auto change) {
    change(s);
    return s;
  };
  EXPECT_FALSE(PageRules::displayActive(Page::home, without(browser, [](State& s) { s.browserVisit.reset(); })));
  EXPECT_FALSE(PageRules::displayActive(Page::home, without(browser, [](State& s) { s.permissionGranted = false; })));
  EXPECT_FALSE(PageRules::displayActive(Page::home, without(browser, [](State& s) { s.browserConfirmed = false; })));
  EXPECT_FALSE(PageRules::displayActive(Page::connected, without(session, [](State& s) { s.busy = true; })));
  EXPECT_FALSE(PageRules::displayActive(Page::connected, without(session, [](State& s) { s.running = false; })));
  EXPECT_FALSE(
      PageRules::displayActive(Page::connected, without(session, [](State& s) { s.displayConfirmed = false; })));
}

// The state builds up, so each step shows a stronger source winning: the preferred mode, then USB
// on the legacy page, then LAN for a browser visit, then the device's own mode with the visit
// still set.
TEST_F(PageRulesTest, ActualModeOrder) {
  State s;
  s.preferredMode = ConnectionMode::direct;
  EXPECT_EQ(PageRules::actualMode(Page::home, s), ConnectionMode::direct);
  EXPECT_EQ(PageRules::actualMode(Page::legacy, s), ConnectionMode::usb);
  s.browserVisit = 2;
  EXPECT_EQ(PageRules::actualMode(Page::legacy, s), ConnectionMode::lan);
  s.devices = {device(ConnectionMode::usb)};
  EXPECT_EQ(PageRules::actualMode(Page::home, s), ConnectionMode::usb);
}

TEST_F(PageRulesTest, BrowserSourceTitleInBothLanguages) {
  State s;
  EXPECT_EQ(PageRules::browserSourceTitle(s), "Mirror · Main display");
  s.browserScreen = "DP-1";
  s.browserConfirmed = true;
  EXPECT_EQ(PageRules::browserSourceTitle(s), "Mirroring · DP-1");
  setCurrentAppLanguage(AppLanguage::simplifiedChinese);
  EXPECT_EQ(PageRules::browserSourceTitle(s), "正在镜像 · DP-1");
  s.browserScreen.clear();
  s.browserConfirmed = false;
  EXPECT_EQ(PageRules::browserSourceTitle(s), "镜像 · 主屏幕");
}

TEST_F(PageRulesTest, MajorVersion) {
  struct Case {
    std::string text;
    std::optional<int> major;
  };
  // Leading dots are skipped, then everything up to the next dot must be one whole number:
  // "..16.1" gives 16, "15beta.1" nothing. One sign is accepted, two are not, and a number too
  // large for int gives nothing.
  const Case cases[] = {
      {"14.8.1", 14}, {"15.0", 15}, {"17.2", 17}, {"18", 18},     {"..16.1", 16},
      {"", {}},       {".", {}},    {"iOS 17", {}}, {"15beta.1", {}}, {"x15", {}},
      {"99999999999999999999", {}}, {"+16.0", 16}, {"-3", -3}, {"+-3", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PageRules::majorVersion(c.text), c.major) << c.text;
}

TEST_F(PageRulesTest, ReportedZoomAndItsLabel) {
  std::map<std::string, ZoomViewport> viewports;
  // The four numbers act as left, top, right and bottom on a 10000 scale: square spans 1000 to
  // 5000, and 10000 / 4000 = 2.5 gives 125, since 50 stands for 100%. For wide the narrower side
  // decides, 10000 / 2500 = 4; tiny stops at 400%. The result of make is dereferenced unchecked,
  // so use bounds it accepts.
  viewports.emplace("wide", *ZoomViewport::make(0, 0, 2500, 5000));
  viewports.emplace("square", *ZoomViewport::make(1000, 1000, 5000, 5000));
  viewports.emplace("tiny", *ZoomViewport::make(0, 0, 10, 10));
  viewports.emplace("whole", *ZoomViewport::make(0, 0, 10000, 10000));
  struct Case {
    std::string id;
    double value;
    std::string label;
  };
  const Case cases[] = {
      {"none", 50, "100%"}, {"wide", 200, "400%"}, {"square", 125, "250%"}, {"tiny", 200, "400%"}, {"whole", 50, "100%"},
  };
  for (const auto& c : cases) {
    double value = PageRules::reportedZoom(viewports, c.id);
    EXPECT_DOUBLE_EQ(value, c.value) << c.id;
    EXPECT_EQ(PageRules::zoomPercentText(value), c.label) << c.id;
  }
  // Rounding comes before doubling: 62.5 becomes 63, then 126, where doubling first would give
  // 125.
  EXPECT_EQ(PageRules::zoomPercentText(62.5), "126%");
}

TEST_F(PageRulesTest, SmallTexts) {
  EXPECT_EQ(PageRules::connectionText(ConnectionMode::direct), "Direct");
  EXPECT_EQ(PageRules::connectionText(ConnectionMode::lan), "Local network");
  EXPECT_EQ(PageRules::connectionText(ConnectionMode::usb), "USB");
  EXPECT_EQ(PageRules::sizeText({5, 6, 1440, 900}), "1440 × 900");
  State s;
  EXPECT_EQ(PageRules::macTitle(s), "This computer");
  setCurrentAppLanguage(AppLanguage::simplifiedChinese);
  EXPECT_EQ(PageRules::macTitle(s), "这台电脑");
  EXPECT_EQ(PageRules::connectionText(ConnectionMode::usb), "USB");
  EXPECT_EQ(PageRules::connectionText(ConnectionMode::lan), "局域网连接");
  // A set name replaces the translated fallback, even while Chinese is current.
  s.macName = "Studio";
  EXPECT_EQ(PageRules::macTitle(s), "Studio");
}

}  // namespace
}  // namespace mirava
