/*
 * Reads and edits the RandR monitors, CRTCs and framebuffer size of an X server. Layout edits
 * other than followOutput() run through change(): it takes a Snapshot with read(), lets a callback
 * alter a copy, has apply() send the differences, checks the outcome, puts the old layout back on
 * failure, and moves windows along with monitors that X shifted. Locks are taken in one order, the
 * connection's first and then the process-wide change lock; both are recursive, so these functions
 * may call each other. A separate part watches the primary output from its own queue and
 * connection, and another keeps owner marks as properties on the root window.
 */
#include "platform/x11/MonitorLayout.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

#include "platform/Trace.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/x11/VirtualOutput.h"
#include "platform/x11/WindowShift.h"

namespace mirava::x11 {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// A user monitor as it should be set.
struct UserMonitor {
  Atom name = None;
  bool primary = false;
  Rect rect;
  int mmWidth = 0;
  int mmHeight = 0;
  std::vector<RROutput> outputs;
  // apply() and untouchedBy() take a difference in any field as a change, and the outputs compare
  // in order, so the same outputs listed in another order count as changed.
  bool operator==(const UserMonitor&) const = default;
};

// A CRTC that is on, with the area it covers in the framebuffer. The size in rect is not sent when
// the CRTC is set, since the mode decides it; it serves for comparing and for working out the
// bounding box.
struct Crtc {
  RRCrtc id = None;
  Rect rect;
  RRMode mode = None;
  Rotation rotation = RR_Rotate_0;
  std::vector<RROutput> outputs;
  bool operator==(const Crtc&) const = default;
};

// The user monitors and the active CRTCs: what the server shows, or what it
// should show (a CRTC left out goes off).
struct Snapshot {
  std::vector<UserMonitor> user;
  std::vector<Crtc> crtcs;
};

// Xlib allocates the text, so it is copied and released here. An atom the server cannot name gives
// an empty string.
std::string atomName(Display* d, Atom atom) {
  char* text = XGetAtomName(d, atom);
  if (!text) return {};
  std::string name(text);
  XFree(text);
  return name;
}

// Everything is copied into vectors, so the result stays usable after the Xlib lists are freed. A
// list the server does not give leaves its part of the snapshot empty.
Snapshot read(Connection& c) {
  Snapshot s;
  Display* d = c.display();
  int count = 0;
  // False asks for the inactive monitors too; with True a user monitor that shows nothing at the
  // moment would be missing, and a change would not account for it.
  XRRMonitorInfo* list = XRRGetMonitors(d, c.root(), False, &count);
  for (int i = 0; list && i < count; ++i) {
    const XRRMonitorInfo& m = list[i];
    // Automatic monitors follow the CRTCs by themselves, so they are never compared, set or
    // deleted here.
    if (m.automatic) continue;
    UserMonitor entry{m.name, m.primary != 0, {m.x, m.y, m.width, m.height}, m.mwidth, m.mheight, {}};
    entry.outputs.assign(m.outputs, m.outputs + m.noutput);
    s.user.push_back(std::move(entry));
  }
  if (list) XRRFreeMonitors(list);
  // The Current variant returns what the server already knows. XRRGetScreenResources would have it
  // probe the hardware, which is slow; only probeOutputs() wants that.
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, c.root());
  for (int i = 0; resources && i < resources->ncrtc; ++i) {
    XRRCrtcInfo* info = XRRGetCrtcInfo(d, resources, resources->crtcs[i]);
    if (!info) continue;
    // A CRTC that is off holds no area, and its absence from a snapshot is what means off. It also
    // follows that each CRTC from here has a mode and at least one output.
    if (info->mode != None && info->noutput > 0) {
      Crtc crtc{resources->crtcs[i],
                {info->x, info->y, static_cast<int>(info->width), static_cast<int>(info->height)},
                info->mode, info->rotation, {}};
      crtc.outputs.assign(info->outputs, info->outputs + info->noutput);
      s.crtcs.push_back(std::move(crtc));
    }
    XRRFreeCrtcInfo(info);
  }
  if (resources) XRRFreeScreenResources(resources);
  return s;
}

// `pixels` at the millimetres per pixel of `nowPixels` over `nowMillimetres`,
// or at 96 per inch when the screen tells no physical size.
int millimetres(int pixels, int nowPixels, int nowMillimetres) {
  // A screen 2000 pixels and 1000 mm wide has 0.5 mm per pixel, so 3000 pixels become 1500 mm.
  // Without a physical size, 1920 pixels become 508 mm. The result is at least 1, as a width or
  // height of 0 mm would give no resolution.
  double perPixel = nowPixels > 0 && nowMillimetres > 0 ? static_cast<double>(nowMillimetres) / nowPixels : 25.4 / 96.0;
  return std::max(1, static_cast<int>(std::lround(pixels * perPixel)));
}

// Keeps the screen's resolution (the user's DPI) as it grows or shrinks.
bool setScreenSize(Connection& c, Size size) {
  // Read before the resize, because the new millimetres are derived from the ratio of the old
  // size.
  Connection::PhysicalSize now = c.physicalSize();
  ErrorTrap trap(c);
  XRRSetScreenSize(c.display(), c.root(), size.width, size.height, millimetres(size.width, now.width, now.mmWidth),
                   millimetres(size.height, now.height, now.mmHeight));
  return trap.finish() == 0;
}

bool setMonitor(Connection& c, const UserMonitor& entry) {
  // The allocation sets noutput and reserves room for that many outputs in the same block, so the
  // outputs are copied into m->outputs below and the pointer is left as it is. One
  // XRRFreeMonitors() then releases it all.
  XRRMonitorInfo* m = XRRAllocateMonitor(c.display(), static_cast<int>(entry.outputs.size()));
  if (!m) return false;
  m->name = entry.name;
  m->primary = entry.primary;
  m->automatic = False;
  m->x = entry.rect.x;
  m->y = entry.rect.y;
  m->width = entry.rect.width;
  m->height = entry.rect.height;
  m->mwidth = entry.mmWidth;
  m->mheight = entry.mmHeight;
  std::copy(entry.outputs.begin(), entry.outputs.end(), m->outputs);
  ErrorTrap trap(c);
  XRRSetMonitor(c.display(), c.root(), m);
  bool ok = trap.finish() == 0;
  XRRFreeMonitors(m);
  return ok;
}

// The outcome is dropped on purpose: the error trap catches the error of a monitor that another
// client has deleted already, and the caller goes on either way.
void deleteMonitor(Connection& c, Atom name) {
  ErrorTrap trap(c);
  XRRDeleteMonitor(c.display(), c.root(), name);
  trap.finish();
}

// Shows `mode` on the CRTC at (x, y), or turns it off with mode None.
bool setCrtc(Connection& c, RRCrtc id, int x, int y, RRMode mode, Rotation rotation, std::vector<RROutput> outputs) {
  // Fetched anew for each call, because the request carries the configuration timestamp of these
  // resources and the server turns down one that is out of date.
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(c.display(), c.root());
  if (!resources) return false;
  ErrorTrap trap(c);
  Status status = XRRSetCrtcConfig(c.display(), resources, id, CurrentTime, x, y, mode, rotation,
                                   outputs.empty() ? nullptr : outputs.data(), static_cast<int>(outputs.size()));
  // A refusal can come in two ways, as an X error or as a status other than success in the reply,
  // so both are looked at.
  bool ok = trap.finish() == 0 && status == RRSetConfigSuccess;
  XRRFreeScreenResources(resources);
  return ok;
}

// With outputs {A}, a CRTC driving A passes and one driving A and B does not, since B would go
// dark with it. An empty list of outputs on the CRTC would pass too, but read() yields no such
// CRTC.
bool drivesOnly(const Crtc& crtc, const std::vector<RROutput>& outputs) {
  return std::all_of(crtc.outputs.begin(), crtc.outputs.end(),
                     [&](RROutput o) { return std::find(outputs.begin(), outputs.end(), o) != outputs.end(); });
}

// The CRTC that drives the one output of a user monitor, if it has one output.
Crtc* crtcOf(Snapshot& s, const UserMonitor& entry) {
  if (entry.outputs.size() != 1) return nullptr;
  for (Crtc& crtc : s.crtcs) {
    // The whole list must match, so a CRTC that mirrors the output onto a second one is not
    // returned. The pointer goes into s.crtcs and is good only until that vector changes.
    if (crtc.outputs == entry.outputs) return &crtc;
  }
  return nullptr;
}

// Brings the server from `before` to `wanted`: shifts everything so that no
// coordinate is negative and the top-left is (0, 0), grows the framebuffer
// first and shrinks it last. CRTCs go off before monitors change and come on
// after, so that no output shows up as a monitor of its own in between.
// A refusal of `ownCrtc` is the new or moved display's own (outputRefused).
LayoutResult apply(Connection& c, const Snapshot& before, Snapshot wanted, std::optional<Atom> fresh,
                   std::optional<RRCrtc> ownCrtc) {
  int minX = INT_MAX, minY = INT_MAX, maxX = 0, maxY = 0;
  auto extend = [&](const Rect& r) {
    minX = std::min(minX, r.x);
    minY = std::min(minY, r.y);
    maxX = std::max(maxX, r.maxX());
    maxY = std::max(maxY, r.maxY());
  };
  for (const Crtc& crtc : wanted.crtcs) extend(crtc.rect);
  for (const UserMonitor& entry : wanted.user) extend(entry.rect);
  // Up to the resize below nothing has been sent to the server, so a return of cannotGrow leaves
  // the layout as it was.
  std::optional<Size> current = MonitorLayout::framebuffer(c);
  if (!current) return LayoutResult::cannotGrow;
  if (minX == INT_MAX) return LayoutResult::done;  // nothing to hold
  // With a 2560 wide CRTC at x = 0 and a new 1920 wide monitor at x = -1920, minX is -1920 and
  // maxX 2560. So dx is 1920, the target is 4480 wide, the new monitor lands at 0 and the old one
  // at 1920. A positive minX shifts everything back to the left in the same way.
  int dx = -minX, dy = -minY;
  Size target{maxX + dx, maxY + dy};
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
  // If the range cannot be had, the limits go unchecked and the resize itself tells whether the
  // size is accepted. Below the minimum the target is raised, so the framebuffer may then be
  // larger than the bounding box.
  if (XRRGetScreenSizeRange(c.display(), c.root(), &minW, &minH, &maxW, &maxH)) {
    if (target.width > maxW || target.height > maxH) return LayoutResult::cannotGrow;
    target.width = std::max(target.width, minW);
    target.height = std::max(target.height, minH);
  }
  // The larger of old and new in each direction: from 1920x2160 to 3840x1080 the screen is
  // 3840x2160 in between. Both the CRTCs still at their old places and those at their new ones
  // must fit, as RandR refuses a CRTC outside the screen.
  Size grown{std::max(current->width, target.width), std::max(current->height, target.height)};
  if (!(grown == *current) && !setScreenSize(c, grown)) return LayoutResult::cannotGrow;

  for (Crtc& crtc : wanted.crtcs) {
    crtc.rect.x += dx;
    crtc.rect.y += dy;
  }
  for (UserMonitor& entry : wanted.user) {
    entry.rect.x += dx;
    entry.rect.y += dy;
  }
  // The maps here and below point into the vectors of `before` and `wanted`, so neither may gain
  // or lose an entry from here on. The shift comes first so that the comparisons see final
  // coordinates: after a shift, even an entry the edit left alone differs and is set again.
  std::map<RRCrtc, const Crtc*> shown;
  for (const Crtc& crtc : before.crtcs) shown[crtc.id] = &crtc;
  std::map<RRCrtc, const Crtc*> kept;
  for (const Crtc& crtc : wanted.crtcs) kept[crtc.id] = &crtc;
  for (const Crtc& crtc : before.crtcs) {
    if (!kept.count(crtc.id)) setCrtc(c, crtc.id, 0, 0, None, RR_Rotate_0, {});
  }
  // Monitors that go or change are deleted first: one name cannot be set twice.
  std::map<Atom, const UserMonitor*> old;
  for (const UserMonitor& entry : before.user) old[entry.name] = &entry;
  std::map<Atom, const UserMonitor*> keep;
  for (const UserMonitor& entry : wanted.user) keep[entry.name] = &entry;
  for (const UserMonitor& entry : before.user) {
    auto it = keep.find(entry.name);
    if (it == keep.end() || !(*it->second == entry)) deleteMonitor(c, entry.name);
  }
  LayoutResult result = LayoutResult::done;
  for (const UserMonitor& entry : wanted.user) {
    auto it = old.find(entry.name);
    if (it != old.end() && *it->second == entry) continue;
    // Only a refusal of the fresh monitor counts in the result. move() has no fresh monitor and
    // therefore asks listed() afterwards.
    if (!setMonitor(c, entry) && fresh && entry.name == *fresh) result = LayoutResult::refused;
  }
  // The loop goes on after a failure, so the remaining CRTCs still get their places, and the first
  // failure decides the result.
  for (const Crtc& crtc : wanted.crtcs) {
    auto it = shown.find(crtc.id);
    if (it != shown.end() && *it->second == crtc) continue;
    if (setCrtc(c, crtc.id, crtc.rect.x, crtc.rect.y, crtc.mode, crtc.rotation, crtc.outputs)) continue;
    // An output that cannot follow would leave the arrangement torn.
    if (result == LayoutResult::done)
      result = ownCrtc && crtc.id == *ownCrtc ? LayoutResult::outputRefused : LayoutResult::refused;
  }
  // Shrinking has to wait until each CRTC has left the part that goes, because the server refuses
  // a screen size that cuts off a lit one.
  if (!(target == grown)) setScreenSize(c, target);
  return result;
}

// Whether the server lists the user monitor `name` (at `where` when given).
bool listed(Connection& c, Atom name, const std::optional<Rect>& where) {
  for (const UserMonitor& entry : read(c).user) {
    if (entry.name == name) return !where || entry.rect == *where;
  }
  return false;
}

// What an edit leaves where it was: X may still shift it (to keep every
// coordinate non-negative), and the windows on it must follow.
struct Untouched {
  // The areas are in the coordinates from before the change. One reference is enough to measure
  // the shift, as apply() moves everything by the same amount: `at` is the old place of a CRTC or,
  // when no CRTC stays, of a user monitor.
  std::vector<Rect> areas;
  std::optional<RRCrtc> crtc;
  std::optional<Atom> monitor;
  Rect at;
  std::vector<WindowShift::Placed> windows;
};

// The top-left of everything `s` holds; the change puts it at (0, 0).
std::optional<std::pair<int, int>> corner(const Snapshot& s) {
  int minX = INT_MAX, minY = INT_MAX;
  for (const Crtc& crtc : s.crtcs) {
    minX = std::min(minX, crtc.rect.x);
    minY = std::min(minY, crtc.rect.y);
  }
  for (const UserMonitor& entry : s.user) {
    minX = std::min(minX, entry.rect.x);
    minY = std::min(minY, entry.rect.y);
  }
  if (minX == INT_MAX) return std::nullopt;
  return std::make_pair(minX, minY);
}

// Must run before apply(), while the windows and areas still have their old coordinates. An entry
// counts as untouched when an equal one is still in `wanted`, which the edit has altered but
// apply() has not yet shifted.
Untouched untouchedBy(Connection& c, const Snapshot& before, const Snapshot& wanted) {
  Untouched u;
  for (const Crtc& crtc : before.crtcs) {
    if (std::find(wanted.crtcs.begin(), wanted.crtcs.end(), crtc) == wanted.crtcs.end()) continue;
    u.areas.push_back(crtc.rect);
    if (!u.crtc) {
      u.crtc = crtc.id;
      u.at = crtc.rect;
    }
  }
  for (const UserMonitor& entry : before.user) {
    if (std::find(wanted.user.begin(), wanted.user.end(), entry) == wanted.user.end()) continue;
    u.areas.push_back(entry.rect);
    if (!u.crtc && !u.monitor) {
      u.monitor = entry.name;
      u.at = entry.rect;
    }
  }
  // The windows are read only when the change will shift what stays.
  auto shifted = corner(wanted);
  // A corner of (-1920, 0) means that what stays will move right by 1920. With the corner at (0,
  // 0) nothing moves, and the list stays empty, which makes keepWindowsInPlace() return at once.
  if (shifted && (shifted->first != 0 || shifted->second != 0)) u.windows = WindowShift::windowsIn(c, u.areas);
  return u;
}

// Moves the windows on what the change left untouched by as much as X moved
// it, so that each stays where the user left it on its monitor.
void keepWindowsInPlace(Connection& c, const Untouched& untouched) {
  if (untouched.windows.empty()) return;
  // The shift is measured on the server, not taken from the plan, so it is also right after a
  // failed change that was put back: a reference back at its old place gives a shift of (0, 0).
  const Snapshot now = read(c);
  std::optional<Rect> at;
  for (const Crtc& crtc : now.crtcs) {
    if (untouched.crtc && crtc.id == *untouched.crtc) at = crtc.rect;
  }
  for (const UserMonitor& entry : now.user) {
    if (untouched.monitor && entry.name == *untouched.monitor) at = entry.rect;
  }
  // The reference has gone in the meantime, so there is nothing to measure by and the windows
  // stay.
  if (!at) return;
  WindowShift::shift(c, untouched.windows, at->x - untouched.at.x, at->y - untouched.at.y);
}

// `fresh`: a monitor the edit adds, taken out again on failure. `ownCrtc` is
// read after the edit ran, so the edit may fill it in.
LayoutResult change(Connection& c, const std::function<std::optional<LayoutResult>(Snapshot&)>& edit,
                    std::optional<Atom> fresh = std::nullopt, const std::optional<RRCrtc>& ownCrtc = std::nullopt) {
  Guard guard(c.lock());
  // Held until the function returns, so that putting the layout back and moving the windows belong
  // to the same change for whoever waits on the lock.
  const ChangeHold steps = MonitorLayout::holdChanges("a change of the display layout");
  if (!steps || !c.probe() || !c.hasRandr15()) return LayoutResult::refused;
  Snapshot before = read(c);
  Snapshot wanted = before;
  // An edit that returns a result ends the change before anything is sent to the server, so it may
  // leave `wanted` half altered.
  if (auto refused = edit(wanted)) return *refused;
  const Untouched untouched = untouchedBy(c, before, wanted);
  LayoutResult result = apply(c, before, wanted, fresh, ownCrtc);
  if (result == LayoutResult::done && fresh) {
    // Where it should be now, after any shift.
    Snapshot after = read(c);
    bool found = std::any_of(after.user.begin(), after.user.end(), [&](const UserMonitor& s) { return s.name == *fresh; });
    if (!found) result = LayoutResult::notListed;
  }
  if (result != LayoutResult::done) {
    // Put back what was there before, in the current coordinates.
    Snapshot now = read(c);
    Snapshot restored = before;
    // With a fresh monitor, the layout to go back to is the current one without it and its CRTC.
    // If the old monitor was shifted from 0 to 1920 to make room, the corner is now (1920, 0), and
    // apply() shifts it back to 0. Without a fresh monitor the earlier snapshot itself is the
    // goal.
    if (fresh) {
      restored = now;
      std::erase_if(restored.user, [&](const UserMonitor& s) { return s.name == *fresh; });
      std::erase_if(restored.crtcs, [&](const Crtc& s) { return ownCrtc && s.id == *ownCrtc; });
    }
    apply(c, now, restored, std::nullopt, std::nullopt);
  }
  keepWindowsInPlace(c, untouched);
  return result;
}

}  // namespace

namespace MonitorLayout {

// Created on first use and shared by all connections of the process. It is recursive so that a
// thread already holding it can still start a layout change.
std::recursive_timed_mutex& changeLock() {
  static std::recursive_timed_mutex lock;
  return lock;
}

namespace {
// One count per thread, so that a caller can compare it before and after its own call without
// seeing what other threads gave up.
thread_local std::uint64_t givenUp = 0;
}  // namespace

std::uint64_t changesGivenUp() { return givenUp; }

void countGivenUp() { ++givenUp; }

ChangeHold holdChanges(const char* what, double seconds) {
  // This constructor tries for the given time and may return without the lock, so the caller has
  // to test the result before going on.
  ChangeHold hold(changeLock(), std::chrono::duration<double>(seconds));
  if (!hold) {
    countGivenUp();
    trace(std::string("Mirava display: ") + what + " waited " + std::to_string(static_cast<int>(seconds)) +
          " s for the one before it and was given up");
  }
  return hold;
}

std::vector<Monitor> monitors(Connection& c, bool withNames) {
  Guard guard(c.lock());
  std::vector<Monitor> result;
  if (!c.probe()) return result;
  int count = 0;
  XRRMonitorInfo* list = XRRGetMonitors(c.display(), c.root(), False, &count);
  // Found in a pass of its own, because a primary monitor may come late in the list and `real`
  // depends on whether there is one at all.
  bool anyPrimary = false;
  for (int i = 0; list && i < count; ++i) anyPrimary = anyPrimary || list[i].primary;
  for (int i = 0; list && i < count; ++i) {
    const XRRMonitorInfo& m = list[i];
    // Atoms are 32-bit values in the X protocol although Atom is an unsigned long, so narrowing
    // the id loses nothing.
    Monitor monitor{static_cast<std::uint32_t>(m.name), withNames ? atomName(c.display(), m.name) : "",
                    m.primary != 0,
                    m.automatic != 0, {m.x, m.y, m.width, m.height}, m.mwidth, m.mheight};
    if (!anyPrimary) {
      monitor.real = std::any_of(m.outputs, m.outputs + m.noutput,
                                 [&](RROutput output) { return !VirtualOutput::isVirtual(c, output); });
    }
    result.push_back(std::move(monitor));
  }
  if (list) XRRFreeMonitors(list);
  return result;
}

std::optional<Size> framebuffer(Connection& c) {
  Guard guard(c.lock());
  if (!c.probe()) return std::nullopt;
  Window root;
  int x, y;
  unsigned width, height, border, depth;
  // Asks the server for the root window's geometry. DisplayWidth() would give the size Xlib has
  // stored, which can lag behind a resize.
  if (!XGetGeometry(c.display(), c.root(), &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
  return Size{static_cast<int>(width), static_cast<int>(height)};
}

std::optional<Size> maximumFramebuffer(Connection& c) {
  Guard guard(c.lock());
  if (!c.probe() || c.randrMajor() < 1) return std::nullopt;
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
  if (!XRRGetScreenSizeRange(c.display(), c.root(), &minW, &minH, &maxW, &maxH)) return std::nullopt;
  return Size{maxW, maxH};
}

bool canGrow(Connection& c) {
  Guard guard(c.lock());
  if (!c.probe() || !c.hasRandr15()) return false;
  auto current = framebuffer(c);
  auto maximum = maximumFramebuffer(c);
  // Room in one direction is enough: 1920x1080 with a maximum of 1920x4096 can still grow
  // downwards.
  return current && maximum && (maximum->width > current->width || maximum->height > current->height);
}

LayoutResult add(Connection& c, const std::string& name, Rect rect, int mmWidth, int mmHeight,
                 const std::optional<Backing>& backing) {
  Guard guard(c.lock());
  if (!c.probe() || name.empty()) return LayoutResult::refused;
  // False creates the atom when the name is new. The atom serves as the monitor's id from here on,
  // also for finding it in the snapshots.
  Atom atom = XInternAtom(c.display(), name.c_str(), False);
  if (atom == None) return LayoutResult::refused;
  std::optional<RRCrtc> crtc;
  if (backing) crtc = backing->crtc;
  return change(
      c,
      [&](Snapshot& wanted) -> std::optional<LayoutResult> {
        // Looks at user monitors only, since read() leaves the automatic ones out.
        for (const UserMonitor& entry : wanted.user) {
          if (entry.name == atom) return LayoutResult::refused;
        }
        UserMonitor entry{atom, false, rect, mmWidth, mmHeight, {}};
        if (backing) {
          // The CRTC must be free: nothing of the layout may go dark for it.
          for (const Crtc& shown : wanted.crtcs) {
            if (shown.id == backing->crtc) return LayoutResult::outputRefused;
          }
          entry.outputs = {backing->output};
          // The mode must have the size of rect: apply() sizes the framebuffer from rect, while
          // the CRTC request carries just the place and the mode.
          wanted.crtcs.push_back(Crtc{backing->crtc, rect, backing->mode, RR_Rotate_0, {backing->output}});
        }
        wanted.user.push_back(std::move(entry));
        return std::nullopt;
      },
      atom, crtc);
}

LayoutResult move(Connection& c, std::uint32_t id, Rect rect) {
  Guard guard(c.lock());
  std::optional<Atom> moved;
  // Passed to change() by reference and filled in by the edit. It must stay exactly this type: any
  // other optional would be converted into a temporary before the edit runs, and a refusal of this
  // CRTC would then be reported as refused instead of outputRefused.
  std::optional<RRCrtc> movedCrtc;
  LayoutResult result = change(
      c,
      [&](Snapshot& wanted) -> std::optional<LayoutResult> {
        for (UserMonitor& entry : wanted.user) {
          if (entry.name == id) {
            entry.rect = rect;
            if (Crtc* crtc = crtcOf(wanted, entry)) {
              // Only the place follows. The size of the CRTC comes from its mode, which a move
              // keeps.
              crtc->rect.x = rect.x;
              crtc->rect.y = rect.y;
              movedCrtc = crtc->id;
            }
            moved = entry.name;
            return std::nullopt;
          }
        }
        return LayoutResult::refused;
      },
      std::nullopt, movedCrtc);
  if (result == LayoutResult::done && moved && !listed(c, *moved, std::nullopt)) return LayoutResult::notListed;
  return result;
}

// Works without change(), as the CRTC is already where it belongs: no shift, no new framebuffer
// size and no windows to move. Only the monitor is deleted and set again. A monitor without a CRTC
// to follow, or already at its place, counts as success.
bool followOutput(Connection& c, std::uint32_t id) {
  Guard guard(c.lock());
  if (!c.probe() || !c.hasRandr15()) return false;
  Snapshot s = read(c);
  for (const UserMonitor& entry : s.user) {
    if (entry.name != id) continue;
    const Crtc* crtc = crtcOf(s, entry);
    if (!crtc || (crtc->rect.x == entry.rect.x && crtc->rect.y == entry.rect.y)) return true;
    UserMonitor moved = entry;
    moved.rect.x = crtc->rect.x;
    moved.rect.y = crtc->rect.y;
    deleteMonitor(c, entry.name);
    return setMonitor(c, moved);
  }
  return false;
}

namespace {

// The output of a user monitor with one, a mode of ours of the monitor's size
// on it, and the CRTC it uses or may use.
struct OwnOutput {
  // Points into the snapshot given to ownOutput(), so it is good only while that snapshot's user
  // monitors are neither added to nor removed.
  const UserMonitor* entry = nullptr;
  RROutput output = None;
  RRMode mode = None;
  RRCrtc crtc = None;
};

OwnOutput ownOutput(Connection& c, const Snapshot& s, std::uint32_t id, const std::string& modePrefix) {
  OwnOutput own;
  for (const UserMonitor& entry : s.user) {
    if (entry.name == id && entry.outputs.size() == 1) own.entry = &entry;
  }
  if (!own.entry) return own;
  own.output = own.entry->outputs.front();
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(c.display(), c.root());
  XRROutputInfo* info = resources ? XRRGetOutputInfo(c.display(), resources, own.output) : nullptr;
  // The output lists only mode ids; name and size come from the screen's resources. The first
  // match in the output's own order wins, and with none the mode stays None.
  for (int i = 0; info && i < info->nmode && own.mode == None; ++i) {
    for (int m = 0; m < resources->nmode; ++m) {
      const XRRModeInfo& mode = resources->modes[m];
      if (mode.id != info->modes[i]) continue;
      // Built from the stored length, so it does not depend on a terminating zero.
      std::string name(mode.name, mode.nameLength);
      if (name.starts_with(modePrefix) && static_cast<int>(mode.width) == own.entry->rect.width &&
          static_cast<int>(mode.height) == own.entry->rect.height)
        own.mode = mode.id;
    }
  }
  if (info) {
    // The CRTC already driving the output comes first. If the output is off, the first CRTC it can
    // use that is not lit in `s` is taken, and if all are lit it stays None.
    own.crtc = info->crtc;
    for (int i = 0; i < info->ncrtc && own.crtc == None; ++i) {
      bool taken = std::any_of(s.crtcs.begin(), s.crtcs.end(), [&](const Crtc& lit) { return lit.id == info->crtcs[i]; });
      if (!taken) own.crtc = info->crtcs[i];
    }
    XRRFreeOutputInfo(info);
  }
  if (resources) XRRFreeScreenResources(resources);
  return own;
}

}  // namespace

bool showsOwnMode(Connection& c, std::uint32_t id, const std::string& modePrefix) {
  Guard guard(c.lock());
  if (!c.probe() || !c.hasRandr15()) return true;
  Snapshot s = read(c);
  OwnOutput own = ownOutput(c, s, id, modePrefix);
  // An unknown id, or a monitor with no output or several, has nothing to put back, so the answer
  // is true.
  if (!own.entry) return true;
  const Crtc* shown = crtcOf(s, *own.entry);
  // If no matching mode exists, own.mode is None, which no CRTC from read() has, so the answer is
  // false.
  return shown && shown->mode == own.mode && shown->rect == own.entry->rect;
}

LayoutResult reapplyOwnMode(Connection& c, std::uint32_t id, const std::string& modePrefix) {
  Guard guard(c.lock());
  if (!c.probe() || !c.hasRandr15()) return LayoutResult::refused;
  std::optional<RRCrtc> used;  // filled in by the edit, read after it
  return change(
      c,
      [&](Snapshot& wanted) -> std::optional<LayoutResult> {
        OwnOutput own = ownOutput(c, wanted, id, modePrefix);
        if (!own.entry || own.mode == None || own.crtc == None) return LayoutResult::refused;
        used = own.crtc;
        // A copy, as the entry's rect is written below. Size and fallback place come from the
        // monitor, and the place of a lit CRTC takes precedence: a 1280x800 monitor at (1920, 0)
        // whose CRTC was put at (0, 1080) ends up at (0, 1080), still 1280x800.
        Rect place = own.entry->rect;
        if (const Crtc* shown = crtcOf(wanted, *own.entry)) {
          place.x = shown->rect.x;
          place.y = shown->rect.y;
        }
        // Takes the CRTC's earlier entry out, so that each id occurs once in the snapshot and
        // apply() sets it to a single mode.
        std::erase_if(wanted.crtcs, [&](const Crtc& crtc) { return crtc.id == own.crtc; });
        wanted.crtcs.push_back(Crtc{own.crtc, place, own.mode, RR_Rotate_0, {own.output}});
        for (UserMonitor& entry : wanted.user) {
          if (entry.name == id) entry.rect = place;
        }
        return std::nullopt;
      },
      std::nullopt, used);
}

unsigned long primaryOutput(Connection& c) {
  Guard guard(c.lock());
  if (!c.probe() || c.randrMajor() < 1) return 0;
  return XRRGetOutputPrimary(c.display(), c.root());
}

void setPrimaryOutput(Connection& c, unsigned long output) {
  Guard guard(c.lock());
  if (!c.probe() || c.randrMajor() < 1) return;
  ErrorTrap trap(c);  // the output may have gone
  XRRSetOutputPrimary(c.display(), c.root(), output);
  trap.finish();
}

namespace {
std::atomic<std::uint64_t> restorations{0};
// Grows when every running watch must end.
std::atomic<std::uint64_t> watchGeneration{0};

SerialQueue& primaryQueue() {
  static SerialQueue queue("Mirava.primary");
  return queue;
}

// The watches' own connection, used on the primary queue only: a look waits
// for the server, and holds no lock another thread may wait for meanwhile.
std::shared_ptr<Connection>& watchConnection() {
  static std::shared_ptr<Connection> connection;
  return connection;
}

std::shared_ptr<Connection> watchConnectionTo(const std::string& name) {
  std::shared_ptr<Connection>& own = watchConnection();
  // There is one connection for all watches. It is opened again when it is dead or when a watch is
  // for a server of another name; if opening fails, the watch that asked ends.
  if (!own || !own->probe() || own->name() != name) own = Connection::open(name);
  return own;
}
}  // namespace

std::uint64_t primaryRestorations() { return restorations.load(); }

void keepPrimary(const std::shared_ptr<Connection>& c, unsigned long output, double seconds) {
  if (!c || output == 0) return;
  constexpr double pause = 0.05;
  // Each look is held only by the next one waiting on the queue, so a watch
  // still running when the queue goes goes with it.
  struct Watch : std::enable_shared_from_this<Watch> {
    // Weak, so that a watch does not keep the caller's connection alive. Once that has gone, no
    // name is found and the watch ends.
    std::weak_ptr<Connection> connection;
    unsigned long output = 0;
    int left = 0;
    std::uint64_t generation = 0;

    void look() {
      std::string name;
      if (auto held = connection.lock()) name = held->name();
      if (name.empty() || --left < 0 || generation != watchGeneration.load()) return;
      auto own = watchConnectionTo(name);
      if (!own) return;
      // Any output that is primary, including one the user chose, leaves the flag alone and the
      // watch goes on. After putting the flag back the watch ends, so it does not contend with a
      // desktop that drops it again.
      if (primaryOutput(*own) == 0) {
        setPrimaryOutput(*own, output);
        ++restorations;
        return;
      }
      primaryQueue().after(pause, [self = shared_from_this()] { self->look(); });
    }
  };
  auto watch = std::make_shared<Watch>();
  watch->connection = c;
  watch->output = output;
  // The first look comes at once and the others 0.05 s apart: 2 seconds give 40 looks. Less than
  // 0.05 s gives 0, and the watch ends without looking.
  watch->left = static_cast<int>(seconds / pause);
  watch->generation = watchGeneration.load();
  primaryQueue().async([watch] { watch->look(); });
}

void endPrimaryWatches() {
  // Raised before the queue is entered. Looks that run after the reset then see another generation
  // and stop before they would open the connection again.
  ++watchGeneration;
  // A look in progress finishes before this returns; later ones end at once.
  primaryQueue().sync([] { watchConnection().reset(); });
}

unsigned long configurationTime(Connection& c) {
  Guard guard(c.lock());
  if (!c.probe() || c.randrMajor() < 1) return 0;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(c.display(), c.root());
  if (!resources) return 0;
  // `timestamp` is when a configuration was last set; configTimestamp, beside it, tells when the
  // available configurations changed.
  const unsigned long time = resources->timestamp;
  XRRFreeScreenResources(resources);
  return time;
}

void probeOutputs(Connection& c) {
  Guard guard(c.lock());
  if (!c.probe()) return;
  // This variant, unlike the Current one, makes the server probe its outputs. The probe is all
  // that is wanted, so the answer is freed unread.
  if (XRRScreenResources* resources = XRRGetScreenResources(c.display(), c.root())) XRRFreeScreenResources(resources);
}

std::string windowManagerName(Connection& c) {
  Guard guard(c.lock());
  if (!c.probe()) return {};
  Display* d = c.display();
  // Reads a single window id from a property. Xlib hands out items of format 32 as longs, the size
  // of a Window, hence the cast. A property that is missing or of another type gives None.
  auto windowOf = [d](Window w, Atom property) -> Window {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window found = None;
    if (XGetWindowProperty(d, w, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        type == XA_WINDOW && format == 32 && count == 1 && data)
      found = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return found;
  };
  // The check window can vanish between the requests, and the error for that must not reach the
  // default handler, which ends the process.
  ErrorTrap trap(c);
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Window named = windowOf(c.root(), check);
  std::string name;
  // The check window has to name itself in the same property. A window manager that died may leave
  // the property on the root, pointing to a window that is gone or that belongs to someone else by
  // now.
  if (named != None && windowOf(named, check) == named) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units: 64 of them are 256 bytes, and a longer name is cut there.
    if (XGetWindowProperty(d, named, XInternAtom(d, "_NET_WM_NAME", False), 0, 64, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
        format == 8 && data)
      name.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
  }
  trap.finish();
  return name;
}

std::vector<Rect> crtcAreas(Connection& c) {
  Guard guard(c.lock());
  std::vector<Rect> areas;
  if (!c.probe()) return areas;
  for (const Crtc& crtc : read(c).crtcs) areas.push_back(crtc.rect);
  return areas;
}

void remove(Connection& c, const std::vector<std::uint32_t>& ids) {
  change(c, [&](Snapshot& wanted) -> std::optional<LayoutResult> {
    // Gathers the outputs of the deleted monitors, as a CRTC is turned off only when drivesOnly()
    // finds all its outputs among them.
    std::vector<RROutput> freed;
    std::erase_if(wanted.user, [&](const UserMonitor& s) {
      if (std::find(ids.begin(), ids.end(), s.name) == ids.end()) return false;
      freed.insert(freed.end(), s.outputs.begin(), s.outputs.end());
      return true;
    });
    if (!freed.empty()) std::erase_if(wanted.crtcs, [&](const Crtc& crtc) { return drivesOnly(crtc, freed); });
    return std::nullopt;
  });
}

// User monitors stay in the snapshot and still count for the bounding box, so the framebuffer does
// not shrink below them even where their CRTC goes off.
void switchOff(Connection& c, const std::vector<unsigned long>& crtcs) {
  change(c, [&](Snapshot& wanted) -> std::optional<LayoutResult> {
    std::erase_if(wanted.crtcs,
                  [&](const Crtc& crtc) { return std::find(crtcs.begin(), crtcs.end(), crtc.id) != crtcs.end(); });
    return std::nullopt;
  });
}

namespace {

Atom ownerProperty(Connection& c, Atom monitor, bool create) {
  // The last argument of XInternAtom means "only if it exists", the reverse of `create`. Readers
  // pass false, so that asking about an unmarked monitor does not create an atom, which the server
  // would keep. Monitor atom 412 gives MIRAVA_OWNER_412.
  return XInternAtom(c.display(), ("MIRAVA_OWNER_" + std::to_string(monitor)).c_str(), create ? False : True);
}

}  // namespace

std::uint32_t setOwnerMark(Connection& c, const std::string& name, const std::string& text) {
  Guard guard(c.lock());
  // The limit matches ownerMark(), which does not return a longer text, so a mark that was set can
  // be read back whole.
  if (!c.probe() || name.empty() || text.size() > static_cast<std::size_t>(kMaxOwnerMarkBytes)) return 0;
  // Interning the name gives the id before the monitor exists; add() with the same name gets the
  // same atom.
  Atom monitor = XInternAtom(c.display(), name.c_str(), False);
  Atom property = monitor == None ? None : ownerProperty(c, monitor, true);
  if (property == None) return 0;
  ErrorTrap trap(c);
  XChangeProperty(c.display(), c.root(), property, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  return trap.finish() == 0 ? static_cast<std::uint32_t>(monitor) : 0;
}

std::optional<std::string> ownerMark(Connection& c, std::uint32_t id) {
  Guard guard(c.lock());
  if (!c.probe() || id == 0) return std::nullopt;
  Atom property = ownerProperty(c, id, false);
  if (property == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(c);
  // Lengths are in 32-bit units.
  int status = XGetWindowProperty(c.display(), c.root(), property, 0, kMaxOwnerMarkBytes / 4, False, XA_STRING,
                                  &type, &format, &count, &after, &data);
  // `after` counts the bytes left unread, so a stored text of 257 bytes leaves 1 and is rejected,
  // not cut. A property of another type or format is rejected as well, since any client can write
  // one.
  bool ok = trap.finish() == 0 && status == Success && type == XA_STRING && format == 8 && after == 0 && data;
  std::optional<std::string> text;
  if (ok) text = std::string(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return text;
}

// remove() does not do this, so a mark outlives its monitor until it is cleared. An id that was
// never marked has no property atom, and the call ends there.
void clearOwnerMark(Connection& c, std::uint32_t id) {
  Guard guard(c.lock());
  if (!c.probe() || id == 0) return;
  Atom property = ownerProperty(c, id, false);
  if (property == None) return;
  ErrorTrap trap(c);
  XDeleteProperty(c.display(), c.root(), property);
  trap.finish();
}

std::vector<std::uint32_t> withPrefix(Connection& c, const std::string& prefix) {
  std::vector<std::uint32_t> ids;
  for (const Monitor& m : monitors(c)) {
    // compare() looks at no more characters than the name has, so a name shorter than the prefix
    // simply does not match. An empty prefix matches every user monitor.
    if (!m.automatic && m.name.compare(0, prefix.size(), prefix) == 0) ids.push_back(m.id);
  }
  return ids;
}

bool isXWayland(Connection& c) {
  Guard guard(c.lock());
  if (!c.probe()) return false;
  int opcode, event, error;
  // The extension settles it where the server has it. Otherwise the names of the outputs decide,
  // and one that starts with XWAYLAND, such as XWAYLAND0, is enough.
  if (XQueryExtension(c.display(), "XWAYLAND", &opcode, &event, &error)) return true;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(c.display(), c.root());
  bool found = false;
  for (int i = 0; resources && i < resources->noutput && !found; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(c.display(), resources, resources->outputs[i]);
    if (info) {
      found = std::string(info->name, info->nameLen).rfind("XWAYLAND", 0) == 0;
      XRRFreeOutputInfo(info);
    }
  }
  if (resources) XRRFreeScreenResources(resources);
  return found;
}

}  // namespace MonitorLayout

}  // namespace mirava::x11
