/*
 * Puts a custom mode on an X output without a real monitor, and takes it away again, through
 * RandR. prepare() pairs such an output with an idle CRTC, builds the mode from timing(), attaches
 * it and marks the output with a property; isVirtual() reads that mark back, so the output can be
 * used again once the server calls it connected. release() and releaseModes() both end in
 * releaseAll(). Modes and marks live in the server, not in this process. The functions that talk
 * to it take the connection's recursive lock, so prepare() can call isVirtual() while holding it.
 */
#include "platform/x11/VirtualOutput.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <set>

namespace mirava::x11 {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Set on an output this program has driven. The dummy driver reports an output
// connected once it has shown a mode, for the rest of the server's life; the
// mark tells that such an output is still a spare one.
constexpr const char* kMarkProperty = "MIRAVA_VIRTUAL_OUTPUT";

// Disconnected, or driven by us before and still without a real monitor.
bool spare(Connection& c, RROutput output, const XRROutputInfo& info) {
  // The mark is asked for only when the server does not report the output disconnected; an output
  // whose state is unknown therefore needs the mark too.
  return info.connection == RR_Disconnected || VirtualOutput::isVirtual(c, output);
}

void mark(Connection& c, RROutput output) {
  // Xlib takes format-32 property data as an array of long, even where a long has 64 bits.
  long one = 1;
  ErrorTrap trap(c);
  XRRChangeOutputProperty(c.display(), output, XInternAtom(c.display(), kMarkProperty, False), XA_INTEGER, 32,
                          PropModeReplace, reinterpret_cast<unsigned char*>(&one), 1);
  trap.finish();
}

std::set<RRCrtc> busyCrtcs(Connection& c, XRRScreenResources* resources) {
  std::set<RRCrtc> busy;
  for (int i = 0; i < resources->ncrtc; ++i) {
    XRRCrtcInfo* info = XRRGetCrtcInfo(c.display(), resources, resources->crtcs[i]);
    // A CRTC that cannot be read counts as busy, and so does one with outputs but no mode, so
    // prepare() picks none that is in doubt.
    if (!info || info->mode != None || info->noutput > 0) busy.insert(resources->crtcs[i]);
    if (info) XRRFreeCrtcInfo(info);
  }
  return busy;
}

RRMode createMode(Connection& c, const std::string& name, int width, int height) {
  ModeTiming t = VirtualOutput::timing(width, height);
  XRRModeInfo* info = XRRAllocModeInfo(name.c_str(), static_cast<int>(name.size()));
  if (!info) return None;
  info->width = static_cast<unsigned>(t.width);
  info->height = static_cast<unsigned>(t.height);
  info->dotClock = t.dotClock;
  info->hSyncStart = static_cast<unsigned>(t.hSyncStart);
  info->hSyncEnd = static_cast<unsigned>(t.hSyncEnd);
  info->hTotal = static_cast<unsigned>(t.hTotal);
  info->vSyncStart = static_cast<unsigned>(t.vSyncStart);
  info->vSyncEnd = static_cast<unsigned>(t.vSyncEnd);
  info->vTotal = static_cast<unsigned>(t.vTotal);
  info->modeFlags = RR_HSyncPositive | RR_VSyncNegative;
  ErrorTrap trap(c);
  RRMode mode = XRRCreateMode(c.display(), c.root(), info);
  bool ok = trap.finish() == 0;
  XRRFreeModeInfo(info);
  // A refusal, such as a name already in use, arrives as an X error, so the trap decides whether
  // the id counts.
  return ok ? mode : None;
}

bool addToOutput(Connection& c, RROutput output, RRMode mode) {
  ErrorTrap trap(c);
  XRRAddOutputMode(c.display(), output, mode);
  // This request has no reply; a refusal shows only after the sync in finish().
  return trap.finish() == 0;
}

// Takes the modes off every output that lists them and destroys them; CRTCs
// still showing one go off first.
void releaseAll(Connection& c, const std::vector<RRMode>& modes) {
  if (modes.empty()) return;
  Display* d = c.display();
  auto shows = [&](RRMode mode) { return std::find(modes.begin(), modes.end(), mode) != modes.end(); };
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, c.root());
  if (!resources) return;
  std::vector<unsigned long> lit;
  for (int i = 0; i < resources->ncrtc; ++i) {
    XRRCrtcInfo* info = XRRGetCrtcInfo(d, resources, resources->crtcs[i]);
    if (info && shows(info->mode)) lit.push_back(resources->crtcs[i]);
    if (info) XRRFreeCrtcInfo(info);
  }
  if (!lit.empty()) MonitorLayout::switchOff(c, lit);
  ErrorTrap trap(c);
  for (int i = 0; i < resources->noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(d, resources, resources->outputs[i]);
    for (int m = 0; info && m < info->nmode; ++m) {
      if (shows(info->modes[m])) XRRDeleteOutputMode(d, resources->outputs[i], info->modes[m]);
    }
    if (info) XRRFreeOutputInfo(info);
  }
  // The server refuses to destroy a mode that an output still lists, so this has to follow the
  // deletions above.
  for (RRMode mode : modes) XRRDestroyMode(d, mode);
  trap.finish();
  XRRFreeScreenResources(resources);
}

}  // namespace

namespace VirtualOutput {

ModeTiming timing(int width, int height) {
  // Reduced blanking: 160 pixels of horizontal blanking, and at least 460 µs
  // of vertical blanking (front porch 3, sync 6, back porch at least 6 lines).
  constexpr double kRefresh = 60.0;
  constexpr double kMinVerticalBlank = 460e-6;
  ModeTiming t;
  t.width = width;
  t.height = height;
  t.hSyncStart = width + 48;
  t.hSyncEnd = width + 80;
  t.hTotal = width + 160;
  // The time for one visible line: the frame less its minimum blanking, divided among the lines.
  // max() keeps a height of 0 from dividing by zero.
  double linePeriod = (1.0 / kRefresh - kMinVerticalBlank) / std::max(height, 1);
  // Adding 1 after the cut to an integer keeps the blanking from falling below the minimum; the
  // floor of 15 lines decides up to a height of 528. For 1920x1080 a line takes about 15.006 µs
  // and 460 / 15.006 is 30.65, so 31 lines: totals of 2080 and 1111, and a clock of 138,652,800
  // Hz.
  int blankLines = std::max(3 + 6 + 6, static_cast<int>(kMinVerticalBlank / linePeriod) + 1);
  t.vSyncStart = height + 3;
  t.vSyncEnd = height + 3 + 6;
  t.vTotal = height + blankLines;
  // An exact clock keeps the refresh at 60 Hz to the hertz.
  t.dotClock = static_cast<unsigned long>(t.hTotal) * static_cast<unsigned long>(t.vTotal) * 60ul;
  return t;
}

std::optional<Backing> prepare(Connection& c, const std::string& modeName, int width, int height) {
  Guard guard(c.lock());
  if (!c.probe() || !c.hasRandr15()) return std::nullopt;
  Display* d = c.display();
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, c.root());
  if (!resources) return std::nullopt;
  std::set<RRCrtc> busy = busyCrtcs(c, resources);
  RRMode mode = None;
  std::optional<Backing> found;
  for (int i = 0; i < resources->noutput && !found; ++i) {
    RROutput output = resources->outputs[i];
    XRROutputInfo* info = XRRGetOutputInfo(d, resources, output);
    if (!info) continue;
    RRCrtc crtc = None;
    if (info->crtc == None && spare(c, output, *info)) {
      for (int k = 0; k < info->ncrtc && crtc == None; ++k) {
        if (!busy.count(info->crtcs[k])) crtc = info->crtcs[k];
      }
    }
    // Copied before the info is freed, since the name belongs to it.
    const std::string name(info->name ? info->name : "", info->name ? static_cast<std::size_t>(info->nameLen) : 0);
    const bool connected = info->connection == RR_Connected;
    XRRFreeOutputInfo(info);
    if (crtc == None) continue;
    // Created only once a usable pair turns up, then offered to each later candidate if an output
    // refuses it.
    if (mode == None) mode = createMode(c, modeName, width, height);
    if (mode == None) break;
    // An output that takes no modes of ours is passed over.
    if (addToOutput(c, output, mode)) found = Backing{output, crtc, mode, name, connected};
  }
  XRRFreeScreenResources(resources);
  if (found) {
    mark(c, found->output);
  } else if (mode != None) {
    // Every attempt to add the mode failed, so no output lists it and it can be destroyed
    // directly.
    ErrorTrap trap(c);
    XRRDestroyMode(d, mode);
    trap.finish();
  }
  return found;
}

bool isVirtual(Connection& c, unsigned long output) {
  Guard guard(c.lock());
  if (!c.probe()) return false;
  Display* d = c.display();
  int count = 0;
  Atom* list = XRRListOutputProperties(d, output, &count);
  if (!list) return false;
  // A real monitor has an EDID.
  Atom marked = XInternAtom(d, kMarkProperty, True), edid = XInternAtom(d, "EDID", True);
  // A None atom means the server has never seen that name: without the mark's atom no output is
  // marked, and without the EDID atom none can carry an EDID.
  bool ours = marked != None && std::find(list, list + count, marked) != list + count &&
              (edid == None || std::find(list, list + count, edid) == list + count);
  XFree(list);
  return ours;
}

void release(Connection& c, const Backing& backing) {
  Guard guard(c.lock());
  if (!c.probe()) return;
  releaseAll(c, {backing.mode});
}

void releaseModes(Connection& c, const std::string& prefix,
                  const std::function<bool(const std::string& name, unsigned long mode)>& keep) {
  Guard guard(c.lock());
  if (!c.probe() || !c.hasRandr15()) return;
  std::vector<RRMode> stale;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(c.display(), c.root());
  for (int i = 0; resources && i < resources->nmode; ++i) {
    const XRRModeInfo& m = resources->modes[i];
    std::string name(m.name ? m.name : "", m.name ? m.nameLength : 0);
    // A name shorter than the prefix does not match. An empty prefix matches every mode, which
    // leaves keep() as the only exception; keep() is not asked about names that do not match.
    if (name.compare(0, prefix.size(), prefix) == 0 && !keep(name, m.id)) stale.push_back(m.id);
  }
  if (resources) XRRFreeScreenResources(resources);
  releaseAll(c, stale);
}

}  // namespace VirtualOutput

}  // namespace mirava::x11
