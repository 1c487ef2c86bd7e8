#pragma once
// Another X client for tests: draws solid rectangles on the screen (each an
// override-redirect window, so no window manager is needed), adds and deletes
// RandR monitors of its own, resizes the framebuffer and lists monitors the
// way `xrandr --listmonitors` prints them. Use from one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;

namespace mirava::test {

class XPainter {
 public:
  // Empty when the server cannot be reached.
  static std::unique_ptr<XPainter> connect(const std::string& displayName);
  ~XPainter();
  XPainter(const XPainter&) = delete;
  XPainter& operator=(const XPainter&) = delete;

  // A window at (x, y) in X coordinates filled with 0xRRGGBB; returns its id.
  unsigned long fill(int x, int y, int width, int height, std::uint32_t rgb);
  void recolor(unsigned long window, std::uint32_t rgb);
  void destroy(unsigned long window);
  bool addMonitor(const std::string& name, int x, int y, int width, int height);
  void deleteMonitor(const std::string& name);
  bool setFramebuffer(int width, int height);
  // Puts the pointer at (x, y) in X coordinates.
  void warpPointer(int x, int y);
  // Where the server has the pointer now, in X coordinates.
  std::pair<int, int> pointer();
  void sync();

 private:
  explicit XPainter(_XDisplay* display);
  _XDisplay* display_;
  std::vector<unsigned long> windows_;
};

// The lines of `xrandr --listmonitors` for that display, monitors only
// (" 0: +*DUMMY0 1440/381x900/238+0+0  DUMMY0").
std::vector<std::string> listMonitors(const std::string& displayName);
// The current framebuffer size as `xrandr` reports it ("1440 x 900").
std::string framebufferText(const std::string& displayName);
// The screen's resolution in dots per inch across and down, as a new client
// learns it from the server (what `xdpyinfo` prints); zeros without a server.
std::pair<double, double> dotsPerInch(const std::string& displayName);
// Runs `xrandr -display <displayName> <arguments>`; true when it succeeds.
// The arguments come from test code only.
bool xrandr(const std::string& displayName, const std::string& arguments);
// What RandR shows, one line each: the framebuffer, every lit CRTC (mode name,
// size and refresh, place, outputs), every mode the server knows and every
// monitor with its outputs.
std::vector<std::string> randrState(const std::string& displayName);

}  // namespace mirava::test
