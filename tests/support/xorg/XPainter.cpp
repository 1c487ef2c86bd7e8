/*
 * Changes what an X screen shows and reads its state back as text or numbers. The class works over
 * one connection, and its changes end in XSync, so the server has handled them by the time a call
 * returns and another client can look at once. The free functions don't use that connection: they
 * open a fresh one for the call or run the xrandr program, and so see the state as the server has
 * it then.
 */
#include "support/xorg/XPainter.h"

#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace mirava::test {

std::unique_ptr<XPainter> XPainter::connect(const std::string& displayName) {
  Display* d = x11::Connection::openDisplay(displayName.c_str());
  if (!d) return nullptr;
  return std::unique_ptr<XPainter>(new XPainter(d));
}

XPainter::XPainter(Display* display) : display_(display) {}

// The windows go first, while the connection that made them is still open.
XPainter::~XPainter() {
  for (unsigned long w : windows_) XDestroyWindow(display_, w);
  XCloseDisplay(display_);
}

unsigned long XPainter::fill(int x, int y, int width, int height, std::uint32_t rgb) {
  XSetWindowAttributes attributes{};
  // Override-redirect keeps a window manager from framing or moving the window, so it covers
  // exactly the rectangle asked for.
  attributes.override_redirect = True;
  // The server paints the background itself, so no expose event has to be answered. The value is
  // used as the pixel as it stands, with no colour lookup.
  attributes.background_pixel = rgb;
  Window w = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display_, w);
  XClearWindow(display_, w);
  XSync(display_, False);
  windows_.push_back(w);
  return w;
}

void XPainter::recolor(unsigned long window, std::uint32_t rgb) {
  XSetWindowBackground(display_, window, rgb);
  // A new background alone leaves the shown pixels as they were; clearing the window repaints them
  // with it.
  XClearWindow(display_, window);
  XSync(display_, False);
}

void XPainter::destroy(unsigned long window) {
  XDestroyWindow(display_, window);
  // Forgotten here, or the destructor would destroy the same window a second time.
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  XSync(display_, False);
}

bool XPainter::addMonitor(const std::string& name, int x, int y, int width, int height) {
  // A monitor with no outputs of its own, just a named rectangle.
  XRRMonitorInfo* m = XRRAllocateMonitor(display_, 0);
  m->name = XInternAtom(display_, name.c_str(), False);
  m->x = x;
  m->y = y;
  m->width = width;
  m->height = height;
  // Size in millimetres at four pixels each: 1920 pixels give 480 mm, which is 101.6 dots per
  // inch.
  m->mwidth = width / 4;
  m->mheight = height / 4;
  XRRSetMonitor(display_, DefaultRootWindow(display_), m);
  XRRFreeMonitors(m);
  XSync(display_, False);
  return true;
}

void XPainter::deleteMonitor(const std::string& name) {
  XRRDeleteMonitor(display_, DefaultRootWindow(display_), XInternAtom(display_, name.c_str(), False));
  XSync(display_, False);
}

bool XPainter::setFramebuffer(int width, int height) {
  // The same four pixels to the millimetre as in addMonitor, so the density stays the same when
  // the size changes.
  XRRSetScreenSize(display_, DefaultRootWindow(display_), width, height, width / 4, height / 4);
  XSync(display_, False);
  return true;
}

void XPainter::warpPointer(int x, int y) {
  // With no source window the move is unconditional, and x and y are root coordinates.
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
  XSync(display_, False);
}

std::pair<int, int> XPainter::pointer() {
  Window root, child;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

void XPainter::sync() { XSync(display_, False); }

namespace {

// Gives the program's standard output line by line without the newlines. The list is empty when
// the program can't be run, as its error text is thrown away.
std::vector<std::string> xrandrLines(const std::string& displayName, const char* option) {
  // The display name comes from our own server fixture (":N").
  std::string command = "xrandr -display '" + displayName + "' " + option + " 2>/dev/null";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return lines;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  pclose(pipe);
  return lines;
}

}  // namespace

std::vector<std::string> listMonitors(const std::string& displayName) {
  std::vector<std::string> monitors;
  for (const std::string& line : xrandrLines(displayName, "--listmonitors")) {
    // Drops the heading with the count, which leaves one line for each monitor.
    if (line.rfind("Monitors:", 0) != 0) monitors.push_back(line);
  }
  return monitors;
}

bool xrandr(const std::string& displayName, const std::string& arguments) {
  std::string command = "xrandr -display '" + displayName + "' " + arguments + " >/dev/null 2>&1";
  // True only when xrandr exits with 0.
  return std::system(command.c_str()) == 0;
}

// Builds the lines in a fixed order: framebuffer, CRTCs in use, mode names, monitors. Two
// snapshots can then be compared as a whole. Without a display the list is empty.
std::vector<std::string> randrState(const std::string& displayName) {
  std::vector<std::string> lines;
  Display* d = x11::Connection::openDisplay(displayName.c_str());
  if (!d) return lines;
  Window root = DefaultRootWindow(d);
  auto atomName = [d](Atom atom) {
    char* text = XGetAtomName(d, atom);
    std::string name = text ? text : "";
    if (text) XFree(text);
    return name;
  };
  // Xlib takes these sizes when it connects, so the new connection is what makes them current.
  lines.push_back("framebuffer " + std::to_string(DisplayWidth(d, DefaultScreen(d))) + "x" +
                  std::to_string(DisplayHeight(d, DefaultScreen(d))));
  // Returns what the server already knows, without making it probe the outputs again.
  XRRScreenResources* r = XRRGetScreenResourcesCurrent(d, root);
  auto outputName = [&](RROutput output) {
    XRROutputInfo* info = XRRGetOutputInfo(d, r, output);
    std::string name = info ? std::string(info->name, static_cast<std::size_t>(info->nameLen)) : "?";
    if (info) XRRFreeOutputInfo(info);
    return name;
  };
  std::vector<std::string> modes;
  for (int i = 0; r && i < r->nmode; ++i) modes.emplace_back(r->modes[i].name, r->modes[i].nameLength);
  for (int i = 0; r && i < r->ncrtc; ++i) {
    XRRCrtcInfo* c = XRRGetCrtcInfo(d, r, r->crtcs[i]);
    // A CRTC without a mode is off and gets no line; the others keep their own index.
    if (c && c->mode != None) {
      std::string line = "crtc " + std::to_string(i) + ":";
      for (int m = 0; m < r->nmode; ++m) {
        const XRRModeInfo& mode = r->modes[m];
        if (mode.id != c->mode) continue;
        char refresh[32];
        std::snprintf(refresh, sizeof refresh, "%.2f",
                      static_cast<double>(mode.dotClock) / (static_cast<double>(mode.hTotal) * mode.vTotal));
        line += " " + std::string(mode.name, mode.nameLength) + " " + std::to_string(mode.width) + "x" +
                std::to_string(mode.height) + "@" + refresh;
      }
      line += " +" + std::to_string(c->x) + "+" + std::to_string(c->y);
      for (int o = 0; o < c->noutput; ++o) line += " " + outputName(c->outputs[o]);
      lines.push_back(line);
    }
    if (c) XRRFreeCrtcInfo(c);
  }
  // Sorted, so the order in which the server lists its modes doesn't show in the text.
  std::sort(modes.begin(), modes.end());
  std::string modeLine = "modes:";
  for (const std::string& name : modes) modeLine += " " + name;
  lines.push_back(modeLine);
  int count = 0;
  // False asks for inactive monitors as well.
  XRRMonitorInfo* monitors = XRRGetMonitors(d, root, False, &count);
  for (int i = 0; monitors && i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    std::string line = "monitor " + atomName(m.name) + " " + std::to_string(m.width) + "x" + std::to_string(m.height) +
                       "+" + std::to_string(m.x) + "+" + std::to_string(m.y);
    for (int o = 0; o < m.noutput; ++o) line += " " + outputName(m.outputs[o]);
    lines.push_back(line);
  }
  if (monitors) XRRFreeMonitors(monitors);
  // Freed only now, since outputName needs the resources for the monitor lines too.
  if (r) XRRFreeScreenResources(r);
  XCloseDisplay(d);
  return lines;
}

std::string framebufferText(const std::string& displayName) {
  // From "current 1920 x 1080" the group keeps "1920 x 1080".
  static const std::regex current("current ([0-9]+ x [0-9]+)");
  for (const std::string& line : xrandrLines(displayName, "")) {
    std::smatch m;
    if (std::regex_search(line, m, current)) return m[1];
  }
  return {};
}

std::pair<double, double> dotsPerInch(const std::string& displayName) {
  Display* d = x11::Connection::openDisplay(displayName.c_str());
  if (!d) return {0, 0};
  int screen = DefaultScreen(d);
  // An inch is 25.4 mm: 1920 pixels over 480 mm give 101.6. A screen that states no physical size
  // gives 0 instead of a division by zero.
  auto dpi = [](int pixels, int mm) { return mm > 0 ? pixels * 25.4 / mm : 0.0; };
  std::pair<double, double> result{dpi(DisplayWidth(d, screen), DisplayWidthMM(d, screen)),
                                   dpi(DisplayHeight(d, screen), DisplayHeightMM(d, screen))};
  XCloseDisplay(d);
  return result;
}

}  // namespace mirava::test
