// Pictures of every onboarding, approval, older-iPad, settings and devices
// page for a person to look at, in both languages (and a few in dark), written
// to the build folder's screenshots/ as flow-<page>-<appearance>-<language>.png.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QLabel>
#include <functional>
#include <memory>

#include "ConnectionViewHarness.h"

namespace mirava::test {
namespace {

using Page = ConnectionView::Page;
using State = ConnectionView::State;

Image qrPattern() {
  // A QR-like pattern: finder squares in three corners over a scatter of modules.
  constexpr int side = 29;
  auto bitmap = std::make_shared<Bitmap>();
  bitmap->width = side;
  bitmap->height = side;
  bitmap->argb.assign(side * side, 0xffffffff);
  auto set = [&](int x, int y) { bitmap->argb[static_cast<std::size_t>(y) * side + x] = 0xff000000; };
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      if ((x * 31 + y * 17 + x * y) % 5 < 2) set(x, y);
    }
  }
  for (auto [ox, oy] : {std::pair{0, 0}, std::pair{side - 7, 0}, std::pair{0, side - 7}}) {
    for (int y = 0; y < 7; ++y) {
      for (int x = 0; x < 7; ++x) {
        const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
        const bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
        bitmap->argb[static_cast<std::size_t>(oy + y) * side + ox + x] = ring || core ? 0xff000000 : 0xffffffff;
      }
    }
  }
  return Image(std::move(bitmap));
}

ConnectionView::Device anna() {
  ConnectionView::Device d;
  d.id = "anna";
  d.name = "Anna's iPad";
  d.model = "<u>iPad Air</u>";
  d.mode = ConnectionMode::direct;
  d.system = "iPadOS 17.2";
  return d;
}

struct Shot {
  std::string name;
  std::function<void(State&)> state;
  std::function<void(ConnectionView&)> reach;  // from the page the state leads to
};

std::vector<Shot> shots() {
  auto to = [](Page page) { return [page](ConnectionView& view) { view.navigate(page); }; };
  auto none = [](ConnectionView&) {};
  auto granted = [](State& s) {
    s.permissionGranted = true;
    s.permissionRequested = true;
    s.macName = "Studio Mac";
  };
  return {
      {"home", granted, to(Page::home)},
      {"setup", granted, to(Page::setup)},
      {"version", granted, to(Page::version)},
      {"pairing", granted, to(Page::pairing)},
      {"browser-waiting",
       [&](State& s) {
         granted(s);
         s.qrImage = qrPattern();
         s.address = "http://192.168.1.20:8080/?t=3f9a";
       },
       to(Page::browser)},
      {"browser-no-permission", [](State&) {}, to(Page::browser)},
      {"browser-live",
       [&](State& s) {
         granted(s);
         s.browserVisit = 1;
         s.browserConfirmed = true;
         s.browserScreen = "Built-in Display";
       },
       none},
      {"store",
       [&](State& s) {
         granted(s);
         s.setupQRImage = qrPattern();
         s.setupLink = "https://mirava.example/en/open?from=qr";
       },
       to(Page::store)},
      {"store-unavailable", granted, to(Page::store)},
      {"store-ready",
       [&](State& s) {
         granted(s);
         s.devices = {anna()};
         s.running = true;
         s.displayConfirmed = true;
         s.displayMode = DisplayMode::extended;
       },
       to(Page::store)},
      {"verification",
       [&](State& s) {
         granted(s);
         s.connectionRequest = ConnectionView::ConnectionRequest{"r1", "<b>Ben's iPad</b>", ConnectionMode::lan,
                                                                 "iPad Pro", "iPadOS 17.4", true};
         s.pendingRequestCount = 1;
       },
       none},
      {"legacy-safari", granted, to(Page::legacy)},
      {"legacy-app",
       [&](State& s) {
         granted(s);
         s.usbDevices = {{"u1", "<i>Cleo's iPad</i>", "16.7"}};
       },
       to(Page::legacy)},
      {"settings", granted, [](ConnectionView& view) { view.showSettings(); }},
      {"devices",
       [&](State& s) {
         granted(s);
         s.rememberedDevices = {{"a", "<b>Anna's iPad</b>", true, false, true},
                                {"b", "Ben's iPad", false, false, false},
                                {"d", "Dan's iPad", false, true, false}};
         s.declinedDevices = {{"Eve's iPad", std::chrono::system_clock::time_point(std::chrono::hours(473000))}};
       },
       [](ConnectionView& view) {
         view.showSettings();
         view.navigate(Page::devices);
       }},
  };
}

TEST(FlowPagesScreenshot, WritesEveryPageInBothLanguages) {
  for (const Shot& shot : shots()) {
    for (auto language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
      for (bool dark : {false, true}) {
        // Dark pictures of a few pages only: the colours are shared by all.
        if (dark && shot.name != "home" && shot.name != "verification" && shot.name != "settings") continue;
        AppearanceScope appearance(dark);
        auto harness = std::make_unique<ConnectionViewHarness>(language);
        State state;
        shot.state(state);
        harness->update(state);
        shot.reach(harness->view());
        ConnectionViewHarness::settle();
        const std::string name = "flow-" + shot.name + (dark ? "-dark-" : "-light-") +
                                 (language == AppLanguage::english ? "en" : "zh");
        // Names from the iPad carry markup in these states; no label reads it as rich text.
        for (QLabel* label : harness->view().findChildren<QLabel*>()) {
          if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
          }
        }
        const std::string path = harness->saveScreenshot(name);
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(path))) << path;
        harness.reset();
      }
    }
  }
}

}  // namespace
}  // namespace mirava::test
