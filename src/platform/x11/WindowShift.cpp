#include "platform/x11/WindowShift.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <map>
#include <mutex>
#include <optional>

#include "platform/dispatch/SerialQueue.h"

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

// The window manager's frame: where the window's own area starts inside it
// (_NET_FRAME_EXTENTS, left and top), less a shadow drawn by the window itself
// (_GTK_FRAME_EXTENTS). Without the property: no frame.
int extent(Display* d, Window w, const char* property, std::size_t side) {
  auto values = cardinals(d, w, atom(d, property), XA_CARDINAL, 4);
  return values.size() == 4 ? static_cast<int>(values[side]) : 0;
}

// The corner of what the user sees as the window: its frame's, or its own
// area's less a shadow of its own. A move with north-west gravity puts this
// corner where asked.
std::pair<int, int> frameCorner(Display* d, Window w, const Rect& place) {
  constexpr std::size_t left = 0, top = 2;
  return {place.x - extent(d, w, "_NET_FRAME_EXTENTS", left) + extent(d, w, "_GTK_FRAME_EXTENTS", left),
          place.y - extent(d, w, "_NET_FRAME_EXTENTS", top) + extent(d, w, "_GTK_FRAME_EXTENTS", top)};
}

void askManager(Display* d, Window root, const Placed& w, int dx, int dy) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w.window;
  event.xclient.message_type = atom(d, "_NET_MOVERESIZE_WINDOW");
  event.xclient.format = 32;
  // North-west gravity: x and y are where the frame's corner goes, so neither
  // the frame nor a border the manager took off the window counts (static
  // gravity leaves both to each manager's reading: openbox counts the border).
  // Bits 8 and 9: x and y given; source 2: a pager, which the manager obeys.
  event.xclient.data.l[0] = NorthWestGravity | (1L << 8) | (1L << 9) | (2L << 12);
  event.xclient.data.l[1] = w.x + dx;
  event.xclient.data.l[2] = w.y + dy;
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// mutter and xfwm4 may answer a monitor change some moments later with moves
// of their own, which can undo ours: each window is looked at again a few
// times after its move and asked once more where it is not where it should
// be. Until then, its place is the one asked for.
class Keeper {
 public:
  static Keeper& shared() {
    static Keeper keeper;
    return keeper;
  }

  // Where the window was asked to go, while its moves are still watched.
  std::optional<std::pair<int, int>> wanted(unsigned long window) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = wanted_.find(window);
    if (it == wanted_.end()) return std::nullopt;
    return it->second;
  }

  void watch(const std::shared_ptr<Connection>& connection, const std::vector<Placed>& moved) {
    std::uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (const Placed& w : moved) wanted_[w.window] = {w.x, w.y};
      generation = ++generation_;
    }
    std::weak_ptr<Connection> weak = connection;
    for (double delay : kChecks) {
      const bool last = delay == kChecks[std::size(kChecks) - 1];
      queue_.after(delay, [this, weak, generation, last] { check(weak, generation, last); });
    }
  }

 private:
  // Seconds after a move: the managers seen answer within a few milliseconds.
  static constexpr double kChecks[] = {0.05, 0.15, 0.4, 1.0, 2.0};

  void check(const std::weak_ptr<Connection>& weak, std::uint64_t generation, bool last) {
    std::map<unsigned long, std::pair<int, int>> wanted;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (generation != generation_) return;  // a later shift watches them now
      wanted = wanted_;
      if (last) wanted_.clear();
    }
    std::string name;
    if (auto shared = weak.lock()) name = shared->name();
    // The looks go over a connection of their own, so that none holds the
    // shared one's lock while it waits for the server.
    if (!name.empty() && (!own_ || !own_->probe() || own_->name() != name)) own_ = Connection::open(name);
    std::shared_ptr<Connection> c = name.empty() ? nullptr : own_;
    if (last) own_.reset();
    if (!c) return;
    std::lock_guard<std::recursive_mutex> guard(c->lock());
    if (!c->probe()) return;
    Display* d = c->display();
    ErrorTrap trap(*c);  // a window may have gone
    for (const auto& [window, at] : wanted) {
      auto place = placeOf(d, c->root(), window);
      if (place && frameCorner(d, window, *place) != at) askManager(d, c->root(), Placed{window, at.first, at.second, true}, 0, 0);
    }
    trap.finish();
  }

  std::mutex lock_;
  std::map<unsigned long, std::pair<int, int>> wanted_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<Connection> own_;  // the queue's alone
  SerialQueue queue_{"Mirava.windows"};
};

}  // namespace

std::vector<Placed> windowsIn(Connection& c, const std::vector<Rect>& areas) {
  std::lock_guard<std::recursive_mutex> guard(c.lock());
  std::vector<Placed> found;
  if (areas.empty() || !c.probe()) return found;
  // KWin moves each window with its monitor itself; a second move on top of
  // its own races with it and may be lost.
  if (MonitorLayout::windowManagerName(c) == "KWin") return found;
  Display* d = c.display();
  const Window root = c.root();
  ErrorTrap trap(c);  // a window may go while we look at it
  if (windowManagerRuns(d, root)) {
    for (unsigned long w : cardinals(d, root, atom(d, "_NET_CLIENT_LIST"), XA_WINDOW, kMaxWindows)) {
      if (followsItsMonitor(d, w)) continue;
      auto place = placeOf(d, root, w);
      if (!place) continue;
      auto [x, y] = frameCorner(d, w, *place);
      if (auto wanted = Keeper::shared().wanted(w)) {
        // Not there yet: it counts as where it was asked to go.
        place->x += wanted->first - x;
        place->y += wanted->second - y;
        std::tie(x, y) = *wanted;
      }
      if (inside(areas, *place)) found.push_back(Placed{w, x, y, true});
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
  std::vector<Placed> asked;
  for (const Placed& w : windows) {
    if (w.managed) {
      askManager(d, c.root(), w, dx, dy);
      asked.push_back(Placed{w.window, w.x + dx, w.y + dy, true});
    } else {
      XMoveWindow(d, w.window, w.x + dx, w.y + dy);
    }
  }
  trap.finish();
  // Only the shared connection outlives this call for the later looks.
  auto shared = Connection::shared();
  if (!asked.empty() && shared.get() == &c) Keeper::shared().watch(shared, asked);
}

}  // namespace mirava::x11::WindowShift
