/*
 * Builds fixed sample states for the connection view and pairs each with the steps that bring its
 * page up. A caller picks an entry by name, runs its state function on a fresh State, hands the
 * result to the view and then runs reach. That order matters, because reach acts on the view as
 * the state has left it. Shared helpers fill in the common fields first and a scene then adds or
 * overrides its own, so whatever it doesn't set keeps State's default. Nothing here reads a clock
 * or a random source, so the input is the same on every run.
 */
#pragma once
// The window's pages in the states a person meets them in, each a state and
// the way from the page that state leads to: the pictures and the text-fit
// check walk the same list, so every page that is looked at is also measured.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "window/ConnectionView.h"

namespace mirava::test {

// The name is the lookup key: inEveryLook stops at the first match and fails when there is none,
// so names must stay unique and a rename must reach the tests too.
struct WindowScene {
  std::string name;
  std::function<void(ConnectionView::State&)> state;
  std::function<void(ConnectionView&)> reach;  // from the page the state leads to
};

// A QR-like pattern: finder squares in three corners over a scatter of modules.
inline Image qrPattern() {
  constexpr int side = 29;
  auto bitmap = std::make_shared<Bitmap>();
  bitmap->width = side;
  bitmap->height = side;
  // Starts opaque white, so set has just the dark modules to write. Pixels lie row by row: (x, y)
  // is at y * 29 + x.
  bitmap->argb.assign(side * side, 0xffffffff);
  auto set = [&](int x, int y) { bitmap->argb[static_cast<std::size_t>(y) * side + x] = 0xff000000; };
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // A formula keeps the scatter repeatable: (1, 0) gives 31 % 5 = 1 and turns dark, (2, 0)
      // gives 62 % 5 = 2 and stays white.
      if ((x * 31 + y * 17 + x * y) % 5 < 2) set(x, y);
    }
  }
  // The far squares start at 29 - 7 = 22 and so end on the last column or row, 28. The bottom
  // right corner keeps its scatter.
  for (auto [ox, oy] : {std::pair{0, 0}, std::pair{side - 7, 0}, std::pair{0, side - 7}}) {
    for (int y = 0; y < 7; ++y) {
      for (int x = 0; x < 7; ++x) {
        const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
        const bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
        // White is written too, because the scatter is already there: (1, 3) was dark from 85 % 5
        // = 0, but it lies between ring and core and must be cleared.
        bitmap->argb[static_cast<std::size_t>(oy + y) * side + ox + x] = ring || core ? 0xff000000 : 0xffffffff;
      }
    }
  }
  return Image(std::move(bitmap));
}

inline ConnectionView::Device annasIPad() {
  ConnectionView::Device d;
  d.id = "anna";
  d.name = "Anna's iPad";
  // The tags are part of the text: a label that read it as rich text would underline the model
  // instead of showing them.
  d.model = "<u>iPad Air</u>";
  d.mode = ConnectionMode::direct;
  d.system = "iPadOS 17.2";
  return d;
}

inline std::vector<WindowScene> windowScenes() {
  using Page = ConnectionView::Page;
  using State = ConnectionView::State;
  // The page is copied into the returned function, which runs long after this call has ended.
  auto to = [](Page page) { return [page](ConnectionView& view) { view.navigate(page); }; };
  // For scenes whose state alone brings up the page.
  auto none = [](ConnectionView&) {};
  auto granted = [](State& s) {
    s.permissionGranted = true;
    s.permissionRequested = true;
    s.macName = "Studio Mac";
  };
  // Leaves the permission fields alone, so a scene that needs access calls granted as well.
  auto displays = [](State& s) {
    s.macName = "Studio Mac";
    s.mainDisplay = {0, 0, 1512, 982};
    s.running = true;
    s.displayConfirmed = true;
    s.displayMode = DisplayMode::extended;
    ConnectionView::Device d = annasIPad();
    ConnectionView::ScreenState screen;
    screen.mode = ScreenMode::extend;
    screen.phase = ConnectionView::ScreenState::Phase::live();
    // Starts at x = 1512, the main display's width, so the extended desktop touches its right
    // edge.
    screen.desktop = ScreenRect{1512, 0, 1180, 820};
    screen.encodedSize = ConnectionView::PixelSize{2048, 1536};
    d.screen = screen;
    d.displayedFrame = true;
    s.devices = {d};
  };
  return {
      {"home", granted, to(Page::home)},
      {"setup", granted, to(Page::setup)},
      {"setup-no-permission",
       [](State& s) {
         // L is called when the state runs, not when the list is built: inEveryLook fetches the
         // list once, before it goes through the languages.
         s.status = L("No display frames yet. Check screen recording access in Settings.",
                      "尚未收到画面，可在设置中检查录屏权限。");
       },
       to(Page::setup)},
      {"version", granted, to(Page::version)},
      {"pairing", granted, to(Page::pairing)},
      {"pairing-help",
       [&](State& s) {
         granted(s);
         s.preferredMode = ConnectionMode::lan;
       },
       [](ConnectionView& view) {
         view.navigate(Page::pairing);
         view.toggleHelp();
       }},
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
         s.devices = {annasIPad()};
         s.running = true;
         s.displayConfirmed = true;
         s.displayMode = DisplayMode::extended;
       },
       to(Page::store)},
      {"verification",
       [&](State& s) {
         granted(s);
         // Set together with the pending count below; verification-stale opens the same page with
         // neither.
         s.connectionRequest = ConnectionView::ConnectionRequest{"r1", "<b>Ben's iPad</b>", ConnectionMode::lan,
                                                                 "iPad Pro", "iPadOS 17.4", true};
         s.pendingRequestCount = 1;
       },
       none},
      {"verification-stale", granted, to(Page::verification)},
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
         // A fixed instant rather than the current time, so the entry doesn't change from run to
         // run.
         s.declinedDevices = {{"Eve's iPad", std::chrono::system_clock::time_point(std::chrono::hours(473000))}};
       },
       [](ConnectionView& view) {
         view.showSettings();
         view.navigate(Page::devices);
       }},
      {"displays",
       [&](State& s) {
         granted(s);
         displays(s);
       },
       none},
      // Without access and with a request waiting: the header's warning and
      // request button, and the footer's screen recording link.
      {"displays-no-permission",
       [&](State& s) {
         displays(s);
         s.permissionRequested = true;
         // The same two request fields bring up the verification scene's page unaided, so this
         // scene navigates to the connected page explicitly.
         s.connectionRequest = ConnectionView::ConnectionRequest{"r2", "Guest iPad", ConnectionMode::lan, "", "", false};
         s.pendingRequestCount = 1;
       },
       to(Page::connected)},
      {"displays-failed",
       [&](State& s) {
         granted(s);
         displays(s);
         // Needs displays to have run first: it puts in the one device and gives it the screen
         // dereferenced here.
         auto& screen = *s.devices[0].screen;
         screen.phase = ConnectionView::ScreenState::Phase::failed(
             L("The virtual display could not be configured.", "无法配置虚拟显示器。"));
         screen.notice = L("Screen recording may be off for Mirava.", "Mirava 的录屏权限可能未开启。");
       },
       none},
      {"displays-mirror",
       [&](State& s) {
         granted(s);
         displays(s);
         // The device's screen and the overall display mode change together, since displays set
         // both to extended.
         s.devices[0].screen->mode = ScreenMode::mirror;
         s.displayMode = DisplayMode::mirrorFallback;
       },
       none},
      {"displays-saved-device",
       [&](State& s) {
         granted(s);
         displays(s);
         s.rememberedDevices = {{"anna", "Anna's iPad", true, false, true}, {"z", "Travel iPad Air", false, false, true}};
         // At y = 982, the main display's height, this screen's place is directly below it.
         s.reconnecting = {{"c", "Studio iPad mini", ScreenRect{300, 982, 1133, 744}}};
       },
       [](ConnectionView& view) {
         // Selects the remembered device that isn't connected; "anna" is also in the devices list.
         // The view is then rendered again with that choice.
         view.setSelectedScreenID("z");
         view.render();
       }},
      {"home-never-asked", [](State&) {}, none},
  };
}

}  // namespace mirava::test
