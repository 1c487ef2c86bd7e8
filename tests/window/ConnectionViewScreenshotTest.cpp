// Pictures of the whole window for a person to look at, in light and dark and
// in both languages, written to the build folder's screenshots/. Each must
// show the window's own colours, not an empty picture.

#include <gtest/gtest.h>

#include "ConnectionViewHarness.h"
#include "window/ConnectionCanvas.h"

namespace mirava::test {
namespace {

using State = ConnectionView::State;
using Page = ConnectionView::Page;

// Builds the connection window in a fixed state, saves its picture and checks single pixels of it
// against the expected colours. The path is the same in both tests: an appearance scope comes
// first, then a fresh harness, then the state, the page, a settle and the grab. States are held as
// functions, not values, because setupState picks its text with L() and so must run after the
// harness for that language exists. connectedState and browserState start from pairingState and
// change what differs, so an edit there reaches three scenes.
struct Scene {
  const char* name;
  Page page;
  State (*state)();
};

State setupState() {
  State state;
  state.status = L("No display frames yet. Check screen recording access in Settings.",
                   "尚未收到画面，可在设置中检查录屏权限。");
  return state;
}

// The Mac's name carries tags on purpose: a label that took it for rich text would drop them and
// show a bold word in the picture.
State pairingState() {
  State state;
  state.permissionRequested = true;
  state.permissionGranted = true;
  state.preferredMode = ConnectionMode::lan;
  state.macName = "Studio <b>Mac</b>";
  return state;
}

State connectedState() {
  State state = pairingState();
  // Takes back the permission that pairingState granted, so this picture shows a running session
  // without it, next to one device and one waiting request.
  state.permissionGranted = false;
  state.running = true;
  ConnectionView::Device device;
  device.id = "ipad-1";
  device.name = "Anna's iPad";
  device.mode = ConnectionMode::usb;
  state.devices.push_back(device);
  ConnectionView::ConnectionRequest request;
  request.id = "req-1";
  request.name = "Guest iPad";
  state.connectionRequest = request;
  state.pendingRequestCount = 1;
  return state;
}

State browserState() {
  State state = pairingState();
  state.browserVisit = 2;
  state.browserConfirmed = true;
  state.browserScreen = "Built-in Display";
  return state;
}

TEST(ConnectionViewScreenshot, WindowInLightAndDarkAndBothLanguages) {
  const Scene scenes[] = {
      {"setup", Page::setup, setupState},
      {"pairing", Page::pairing, pairingState},
      {"connected", Page::connected, connectedState},
      {"browser", Page::browser, browserState},
  };
  for (const auto& scene : scenes) {
    for (bool dark : {false, true}) {
      for (auto language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
        AppearanceScope appearance(dark);
        ConnectionViewHarness harness(language);
        harness.update(scene.state());
        // update() may already have chosen the page. A state with a waiting request, such as
        // connectedState, opens the approval page, so the scene has to be moved back to the page
        // it names.
        if (harness.view().page() != scene.page) harness.view().navigate(scene.page);
        ConnectionViewHarness::settle();
        ASSERT_EQ(harness.view().page(), scene.page) << scene.name;
        // The connected scene in dark and Chinese becomes "connected-dark-zh". The three parts
        // keep the sixteen pictures from overwriting each other.
        const std::string name = std::string(scene.name) + (dark ? "-dark-" : "-light-") +
                                 (language == AppLanguage::english ? "en" : "zh");
        harness.saveScreenshot(name);
        const QImage image = harness.grab();
        EXPECT_EQ(image.size(), QSize(920, 720));
        // The point (2, 2) lies in the header bar, which is filled with the chrome colour, so a
        // blank picture or one drawn in the wrong appearance fails here.
        EXPECT_EQ(image.pixel(2, 2), ConnectionCanvas::chrome().resolved(dark).rgb()) << name;
      }
    }
  }
}

// The keyboard's focus ring on our own controls, light and dark: a pop-up of
// the settings and the approval page's primary button, reached with Tab.
TEST(ConnectionViewScreenshot, FocusRingInLightAndDark) {
  struct Focus {
    const char* name;
    State (*state)();
    void (*enter)(ConnectionView&);
    const char* control;
  };
  const Focus shots[] = {
      {"focus-settings", pairingState, [](ConnectionView& view) { view.showSettings(); }, "Default connection"},
      {"focus-approval", connectedState, [](ConnectionView& view) { view.navigate(Page::verification); },
       "Allow connection"},
  };
  for (const Focus& shot : shots) {
    for (bool dark : {false, true}) {
      AppearanceScope appearance(dark);
      ConnectionViewHarness harness;
      // Qt gives keyboard focus to widgets of the active window, so without activation the Tab
      // presses below would reach nothing.
      ASSERT_TRUE(harness.activate());
      harness.update(shot.state());
      shot.enter(harness.view());
      ConnectionViewHarness::settle();
      const std::string name = std::string(shot.name) + (dark ? "-dark" : "-light");
      // Tab goes round in a circle, so the limit of 30 presses ends the loop when the control is
      // never reached. The assertion after it tells the two endings apart.
      for (int i = 0; i < 30 && harness.focusedName() != shot.control; ++i) harness.key(Qt::Key_Tab);
      ASSERT_EQ(harness.focusedName(), shot.control) << name;
      harness.saveScreenshot(name);
      QWidget* control = ConnectionViewHarness::focused();
      const QImage image = harness.grab();
      const QRect frame = harness.frameInView(control);
      const QColor highlight = control->palette().color(QPalette::Active, QPalette::Highlight);
      // The ring's left edge, half way down.
      const QColor edge = image.pixelColor(frame.left() + 2, frame.center().y());
      // Adds up the differences of the three channels, which leaves room for a blended edge: 10 +
      // 20 + 15 = 45 passes, while 60 fails.
      EXPECT_LT(std::abs(edge.red() - highlight.red()) + std::abs(edge.green() - highlight.green()) +
                    std::abs(edge.blue() - highlight.blue()),
                60)
          << name << " " << edge.name().toStdString();
    }
  }
}

}  // namespace
}  // namespace mirava::test
