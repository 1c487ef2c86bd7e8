/*
 * Checks the plain values behind the connection view: what a fresh State holds, what counts as a
 * difference between two States, the texts derived from the fields of a Device, a
 * ConnectionRequest and a ScreenState, and the payload an Action gives back. Several tests loop
 * over a table of cases. A State takes its language from the stored setting at construction, so a
 * test that switches the language depends on the order in which it builds its States.
 */
#include "window/ConnectionViewValues.h"

#include <functional>

#include <gtest/gtest.h>

#include "window/MemoryDefaultsScope.h"

namespace mirava {
namespace {

using V = ConnectionViewValues;
using State = V::State;

// One argb entry goes with the 1 × 1 size. Each call allocates its own Bitmap, so two images of
// the same colour do not share pixel storage.
Image bitmapImage(std::uint32_t colour) {
  auto bitmap = std::make_shared<Bitmap>();
  bitmap->width = 1;
  bitmap->height = 1;
  bitmap->argb = {colour};
  return Image(bitmap);
}

V::Device device(std::string id) {
  V::Device d;
  d.id = std::move(id);
  d.name = "iPad";
  return d;
}

class ConnectionViewValuesTest : public ::testing::Test {
 protected:
  test::MemoryDefaultsScope defaults;
};

TEST_F(ConnectionViewValuesTest, DefaultStateHoldsTheTableDefaults) {
  State s;
  EXPECT_FALSE(s.permissionRequested || s.permissionGranted || s.busy || s.running || s.displayConfirmed);
  EXPECT_FALSE(s.browserVisit.has_value());
  EXPECT_FALSE(s.browserConfirmed || s.browserServiceFailed || s.hasPairedDevices);
  EXPECT_TRUE(s.browserScreen.empty() && s.browserError.empty() && s.address.empty() && s.macName.empty());
  EXPECT_FALSE(s.qrImage);
  EXPECT_FALSE(s.setupQRImage);
  EXPECT_FALSE(s.connectionRequest.has_value());
  EXPECT_EQ(s.pendingRequestCount, 0);
  EXPECT_TRUE(s.devices.empty() && s.usbDevices.empty() && s.rememberedDevices.empty());
  EXPECT_TRUE(s.reconnecting.empty() && s.externalDisplays.empty() && s.declinedDevices.empty());
  EXPECT_EQ(s.preferredMode, ConnectionMode::direct);
  EXPECT_TRUE(s.status.empty() && s.setupLink.empty());
  EXPECT_TRUE(s.autoUpdates);
  EXPECT_TRUE(s.showMenuBar);
  EXPECT_EQ(s.language, AppLanguage::english);
  // The parentheses around the rectangle keep the preprocessor from splitting the braced list at
  // its commas into extra macro arguments.
  EXPECT_EQ(s.mainDisplay, (ScreenRect{0, 0, 1440, 900}));
  EXPECT_EQ(s.displayMode, DisplayMode::idle);
}

TEST_F(ConnectionViewValuesTest, DefaultLanguageIsReadWhenTheStateIsMade) {
  // Built before the switch, so it keeps the earlier language; the last check shows that a State
  // already made does not follow a later change.
  State before;
  setCurrentAppLanguage(AppLanguage::simplifiedChinese);
  EXPECT_EQ(defaults.store().string("appLanguage"), "zh-Hans");
  State first;
  State second;
  EXPECT_EQ(first.language, AppLanguage::simplifiedChinese);
  EXPECT_EQ(first, second);
  EXPECT_NE(before, first);
}

// Each change must make a copy of the base State unequal to it; a dotted name marks a change
// inside a nested value. The table is written by hand, so a field added to State is covered here
// only once it gets a row.
TEST_F(ConnectionViewValuesTest, EveryFieldTakesPartInEquality) {
  using Change = std::function<void(State&)>;
  // Lambdas below capture this by reference, so it has to outlive the loop that calls them.
  V::ScreenState screen;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"permissionRequested", [](State& s) { s.permissionRequested = true; }},
      {"permissionGranted", [](State& s) { s.permissionGranted = true; }},
      {"busy", [](State& s) { s.busy = true; }},
      {"running", [](State& s) { s.running = true; }},
      {"displayConfirmed", [](State& s) { s.displayConfirmed = true; }},
      {"browserVisit", [](State& s) { s.browserVisit = 1; }},
      {"browserConfirmed", [](State& s) { s.browserConfirmed = true; }},
      {"browserScreen", [](State& s) { s.browserScreen = "Built-in"; }},
      {"browserError", [](State& s) { s.browserError = "failed"; }},
      {"browserServiceFailed", [](State& s) { s.browserServiceFailed = true; }},
      {"qrImage", [](State& s) { s.qrImage = bitmapImage(1); }},
      {"address", [](State& s) { s.address = "http://10.0.0.2:5000/?token=x"; }},
      {"macName", [](State& s) { s.macName = "Desk"; }},
      {"hasPairedDevices", [](State& s) { s.hasPairedDevices = true; }},
      {"connectionRequest", [](State& s) { s.connectionRequest = V::ConnectionRequest{}; }},
      {"connectionRequest.remembersApproval",
       [](State& s) {
         // The optional has to be filled first, because -> on an empty one is undefined behaviour.
         s.connectionRequest = V::ConnectionRequest{};
         s.connectionRequest->remembersApproval = true;
       }},
      {"pendingRequestCount", [](State& s) { s.pendingRequestCount = 1; }},
      {"devices", [](State& s) { s.devices = {device("a")}; }},
      {"devices.screen", [&](State& s) { s.devices = {device("a")}; s.devices[0].screen = screen; }},
      {"devices.screen.encodedSize",
       [&](State& s) {
         s.devices = {device("a")};
         s.devices[0].screen = screen;
         s.devices[0].screen->encodedSize = V::PixelSize{1, 1};
       }},
      {"devices.screen.phase",
       [&](State& s) {
         s.devices = {device("a")};
         s.devices[0].screen = screen;
         s.devices[0].screen->phase = V::ScreenState::Phase::failed("x");
       }},
      {"devices.remoteZoom", [](State& s) { s.devices = {device("a")}; s.devices[0].remoteZoom = true; }},
      {"usbDevices", [](State& s) { s.usbDevices = {{"1", "iPad", "17.2"}}; }},
      {"preferredMode", [](State& s) { s.preferredMode = ConnectionMode::lan; }},
      {"status", [](State& s) { s.status = "x"; }},
      {"autoUpdates", [](State& s) { s.autoUpdates = false; }},
      {"showMenuBar", [](State& s) { s.showMenuBar = false; }},
      {"language", [](State& s) { s.language = AppLanguage::simplifiedChinese; }},
      {"rememberedDevices", [](State& s) { s.rememberedDevices = {{"a", "iPad", false, false, false}}; }},
      {"rememberedDevices.autoReconnect",
       [](State& s) { s.rememberedDevices = {{"a", "iPad", false, false, true}}; }},
      {"setupQRImage", [](State& s) { s.setupQRImage = bitmapImage(1); }},
      {"setupLink", [](State& s) { s.setupLink = "https://example.invalid/open?from=qr"; }},
      {"reconnecting", [](State& s) { s.reconnecting = {{"k", "iPad", std::nullopt}}; }},
      {"reconnecting.rect", [](State& s) { s.reconnecting = {{"k", "iPad", ScreenRect{}}}; }},
      {"mainDisplay", [](State& s) { s.mainDisplay.width = 1920; }},
      {"externalDisplays", [](State& s) { s.externalDisplays = {{"2", "LG", {}}}; }},
      {"displayMode", [](State& s) { s.displayMode = DisplayMode::mirrorFallback; }},
      {"declinedDevices", [](State& s) { s.declinedDevices = {{"iPad", {}}}; }},
      {"declinedDevices.date",
       [](State& s) { s.declinedDevices = {{"iPad", std::chrono::system_clock::time_point{std::chrono::seconds(5)}}}; }},
  };
  const State base;
  for (const auto& [name, change] : changes) {
    State changed = base;
    change(changed);
    EXPECT_NE(changed, base) << name;
    // Making the same change on a second copy must give an equal State. For the image rows this
    // builds a second Bitmap, so equality has to hold across separate allocations.
    State again = base;
    change(again);
    EXPECT_EQ(changed, again) << name;
  }
}

TEST_F(ConnectionViewValuesTest, ImagesCompareByPresenceOnly) {
  State a, b;
  // Opaque black against opaque white: the pixels differ, yet both States hold an image, so they
  // are equal.
  a.qrImage = bitmapImage(0xff000000);
  b.qrImage = bitmapImage(0xffffffff);
  EXPECT_EQ(a, b);
  b.qrImage = Image();
  EXPECT_NE(a, b);
  a.qrImage = Image();
  a.setupQRImage = bitmapImage(1);
  b.setupQRImage = bitmapImage(2);
  EXPECT_EQ(a, b);
  ASSERT_NE(a.setupQRImage.bitmap(), nullptr);
  EXPECT_EQ(a.setupQRImage.bitmap()->argb.front(), 1u);
}

// Information joins model and system with a dot, leaves out the model when it equals the name, and
// leaves out whichever part is empty. With model iPad Pro, another name and iPadOS 17.2 both parts
// appear; with model and name both iPad Air and no system the result is empty.
TEST_F(ConnectionViewValuesTest, DeviceInformationAndProductName) {
  struct Case {
    std::string model, name, system, information, product;
  };
  // The product is iPhone just for iPhone15,2 here. The lowercase iphone gives iPad, so case
  // matters, and an empty model gives iPad too.
  const Case cases[] = {
      {"iPad13,4", "iPad13,4", "iPadOS 17.2", "iPadOS 17.2", "iPad"},
      {"iPad Pro", "Anna's iPad", "", "iPad Pro", "iPad"},
      {"iPad Pro", "Anna's iPad", "iPadOS 17.2", "iPad Pro · iPadOS 17.2", "iPad"},
      {"iPad Air", "iPad Air", "", "", "iPad"},
      {"", "Tab", "", "", "iPad"},
      {"iPhone15,2", "Phone", "iOS 17.0", "iPhone15,2 · iOS 17.0", "iPhone"},
      {"iphone", "x", "", "iphone", "iPad"},
  };
  for (const auto& c : cases) {
    V::Device d;
    d.model = c.model;
    d.name = c.name;
    d.system = c.system;
    EXPECT_EQ(d.information(), c.information) << c.model << "/" << c.name;
    EXPECT_EQ(d.productName(), c.product) << c.model;
    // A pending request must describe its device with the same text as a connected Device does,
    // given the same name, model and system.
    V::ConnectionRequest r{"id", c.name, ConnectionMode::lan, c.model, c.system, false};
    EXPECT_EQ(r.deviceInformation(), c.information) << c.model << "/" << c.name;
  }
}

TEST_F(ConnectionViewValuesTest, EncodedResolutionDropsFractions) {
  struct Case {
    std::optional<V::PixelSize> size;
    std::optional<std::string> text;
  };
  // Fractions are cut, not rounded: 1920.7 gives 1920 and 0.9 gives 0. A missing size gives no
  // text at all, unlike a tiny one, which gives 0 × 0.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {V::PixelSize{1920.7, 1080.2}, "1920 × 1080"},
      {V::PixelSize{2048, 1536}, "2048 × 1536"},
      {V::PixelSize{0.9, 0}, "0 × 0"},
  };
  for (const auto& c : cases) {
    V::ScreenState screen;
    screen.encodedSize = c.size;
    EXPECT_EQ(screen.encodedResolution(), c.text);
  }
}

TEST_F(ConnectionViewValuesTest, ActionsCarryTheirPayloads) {
  using A = V::Action;
  EXPECT_EQ(A::disconnectDevice("d").kind, A::Case::disconnectDevice);
  EXPECT_EQ(A::forgetDevice("d").id(), "d");
  EXPECT_EQ(A::setZoom("d", 120).id(), "d");
  // The -> needs a filled result, so the type asked for has to be the payload type the action
  // stores. The zoom travels as std::uint8_t, which holds 0 to 255.
  EXPECT_EQ(A::setZoom("d", 120).value<V::ForDevice<std::uint8_t>>()->value, 120);
  EXPECT_EQ(A::respondToConnectionRequest("R", true).id(), "R");
  EXPECT_TRUE(A::respondToConnectionRequest("R", true).value<V::RequestAnswer>()->allow);
  EXPECT_EQ(A::moveScreen("d", {-1024, 66}).value<V::ForDevice<ScreenOrigin>>()->value, (ScreenOrigin{-1024, 66}));
  EXPECT_EQ(A::setAutoReconnect("d", false).value<V::ForDevice<bool>>()->value, false);
  EXPECT_EQ(A::connectionMode(ConnectionMode::lan).value<ConnectionMode>(), ConnectionMode::lan);
  EXPECT_EQ(A::language(AppLanguage::simplifiedChinese).value<AppLanguage>(), AppLanguage::simplifiedChinese);
  // Comparing with false also proves that a payload is there, since an empty optional is not equal
  // to false. The next check shows the empty case: permission carries no bool.
  EXPECT_EQ(A::menuBar(false).value<bool>(), false);
  EXPECT_FALSE(A::permission().value<bool>().has_value());
  EXPECT_EQ(A::permission().id(), "");
  EXPECT_EQ(A::setScreenMode("d", ScreenMode::mirror), A::setScreenMode("d", ScreenMode::mirror));
  EXPECT_NE(A::setScreenMode("d", ScreenMode::mirror), A::setScreenMode("d", ScreenMode::extend));
  // The id is the same here, and the bool is the same in the last check, so just the kind of
  // action can make each pair unequal.
  EXPECT_NE(A::forgetDevice("d"), A::blockDevice("d"));
  EXPECT_NE(A::autoUpdates(true), A::menuBar(true));
}

}  // namespace
}  // namespace mirava
