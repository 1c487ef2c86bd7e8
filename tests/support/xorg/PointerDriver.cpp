/*
 * Sends XTest motion events from a thread of its own. The constructor's caller opens the
 * connection and checks for XTest; after that only the thread uses the display, and it closes it
 * when the loop ends.
 */
#include "support/xorg/PointerDriver.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>

namespace mirava::test {

std::unique_ptr<PointerDriver> PointerDriver::start(const std::string& displayName, int fromX, int toX, int y) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  std::unique_ptr<PointerDriver> driver(new PointerDriver());
  driver->thread_ = std::thread([d = driver.get(), display, fromX, toX, y] { d->run(display, fromX, toX, y); });
  return driver;
}

PointerDriver::~PointerDriver() {
  // The thread works on this object's members, so it must end before they go.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void PointerDriver::run(void* raw, int fromX, int toX, int y) {
  auto* display = static_cast<Display*>(raw);
  // The pace of a fast mouse; it sets how often events come, nothing waits on it.
  const auto step = std::chrono::microseconds(1000);
  auto next = std::chrono::steady_clock::now();
  int x = fromX;
  int direction = fromX <= toX ? 1 : -1;
  while (!stop_) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
    steps_.fetch_add(1);
    x += direction;
    // Turns at either end: from 0 to 2 it sends 0, 1, 2, 1, 0, 1.
    if (x == toX || x == fromX) direction = -direction;
    // Counting from the last due time keeps delays from adding up.
    next += step;
    std::this_thread::sleep_until(next);
  }
  XSync(display, False);
  XCloseDisplay(display);
}

}  // namespace mirava::test
