#include "platform/x11/WindowShift.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <optional>

namespace mirava::x11::WindowShift {

namespace {

// More windows than anyone keeps open; a bound on what one shift asks the server.
constexpr long kMaxWindows = 4096;

std::vector<unsigned long> cardinals(Display* d, Window w, Atom property, Atom type, long limit) {
  std::vector<unsigned long> values;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, limit, False, type, &actual, &format, &count, &after, &data) == Success &&
      actual == type && format == 32 && data) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    values.assign(items, items + count);
  }
  if (data) XFree(data);
  return values;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The running window manager's check window, if one runs: the root names it
// and it names itself.
bool windowManagerRuns(Display* d, Window root) {
  Atom check = atom(d, "_NET_SUPPORTING_WM_CHECK");
  auto named = cardinals(d, root, check, XA_WINDOW, 1);
  if (named.empty()) return false;
  auto self = cardinals(d, named.front(), check, XA_WINDOW, 1);
  return !self.empty() && self.front() == named.front();
}

// Panels and desktop windows place themselves on their monitor.
bool followsItsMonitor(Display* d, Window w) {
  Atom dock = atom(d, "_NET_WM_WINDOW_TYPE_DOCK");
  Atom desktop = atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP");
  for (unsigned long type : cardinals(d, w, atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 16)) {
    if (type == dock || type == desktop) return true;
  }
  return false;
}

// The window's own area (without the frame) in root coordinates.
std::optional<Rect> placeOf(Display* d, Window root, Window w) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, w, &attributes)) return std::nullopt;
  int x = 0, y = 0;
  Window child = None;
  if (!XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) return std::nullopt;
  return Rect{x, y, attributes.width, attributes.height};
}

bool inside(const std::vector<Rect>& areas, const Rect& r) {
  const int cx = r.x + r.width / 2, cy = r.y + r.height / 2;
  return std::any_of(areas.begin(), areas.end(),
                     [&](const Rect& a) { return cx >= a.x && cx < a.maxX() && cy >= a.y && cy < a.maxY(); });
}

void askManager(Display* d, Window root, const Placed& w, int dx, int dy) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w.window;
  event.xclient.message_type = atom(d, "_NET_MOVERESIZE_WINDOW");
  event.xclient.format = 32;
  // Static gravity: x and y are the window's own corner, whatever its frame.
  // Bits 8 and 9: x and y given; source 2: a pager, which the manager obeys.
  event.xclient.data.l[0] = StaticGravity | (1L << 8) | (1L << 9) | (2L << 12);
  event.xclient.data.l[1] = w.x + dx;
  event.xclient.data.l[2] = w.y + dy;
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

std::vector<Placed> windowsIn(Connection& c, const std::vector<Rect>& areas) {
  std::lock_guard<std::recursive_mutex> guard(c.lock());
  std::vector<Placed> found;
  if (areas.empty() || !c.probe()) return found;
  Display* d = c.display();
  const Window root = c.root();
  ErrorTrap trap(c);  // a window may go while we look at it
  if (windowManagerRuns(d, root)) {
    for (unsigned long w : cardinals(d, root, atom(d, "_NET_CLIENT_LIST"), XA_WINDOW, kMaxWindows)) {
      if (followsItsMonitor(d, w)) continue;
      auto place = placeOf(d, root, w);
      if (place && inside(areas, *place)) found.push_back(Placed{w, place->x, place->y, true});
    }
  } else {
    Window parent = None, top = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &top, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count && i < kMaxWindows; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, children[i], &attributes)) continue;
        // Menus and tooltips (override-redirect) belong to their program.
        if (attributes.override_redirect || attributes.c_class != InputOutput) continue;
        if (attributes.map_state == IsUnmapped) continue;
        Rect place{attributes.x, attributes.y, attributes.width, attributes.height};
        if (inside(areas, place)) found.push_back(Placed{children[i], attributes.x, attributes.y, false});
      }
    }
    if (children) XFree(children);
  }
  trap.finish();
  return found;
}

void shift(Connection& c, const std::vector<Placed>& windows, int dx, int dy) {
  std::lock_guard<std::recursive_mutex> guard(c.lock());
  if ((dx == 0 && dy == 0) || windows.empty() || !c.probe()) return;
  Display* d = c.display();
  ErrorTrap trap(c);
  for (const Placed& w : windows) {
    if (w.managed) {
      askManager(d, c.root(), w, dx, dy);
    } else {
      XMoveWindow(d, w.window, w.x + dx, w.y + dy);
    }
  }
  trap.finish();
}

}  // namespace mirava::x11::WindowShift
