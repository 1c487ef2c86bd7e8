#pragma once
// The RandR monitors of one X server and the framebuffer under them, in X
// coordinates (the framebuffer's top-left corner is (0, 0)). Monitors made by
// clients ("user" monitors, not automatic ones of an output) can be added,
// moved and deleted; every change keeps each X coordinate non-negative by
// shifting the outputs and the other user monitors when a rectangle would
// start left of or above the framebuffer, and leaves the framebuffer exactly as
// large as the bounding box of what it holds. Callers hold the connection's
// lock; the functions take it too.

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/PixelFrame.h"
#include "platform/x11/X11Connection.h"

namespace mirava::x11 {

using Rect = PixelRect;

// MonitorLayout::changeLock() held, taken with a bound: see holdChanges().
using ChangeHold = std::unique_lock<std::recursive_timed_mutex>;

struct Monitor {
  // The monitor's name as an atom: stable for its life, never 0.
  std::uint32_t id = 0;
  std::string name;
  bool primary = false;
  bool automatic = false;
  Rect rect;
  int mmWidth = 0;
  int mmHeight = 0;
  // Shows at least one output that is not one of this program's virtual
  // outputs. Worked out only when no monitor is primary, the one case that
  // asks for it (it costs a request per output); false otherwise.
  bool real = false;
  bool operator==(const Monitor&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// An output that drives a new monitor through a CRTC showing a mode of the
// monitor's size (X resource ids).
struct Backing {
  unsigned long output = 0;
  unsigned long crtc = 0;
  unsigned long mode = 0;
  // The output's name ("DUMMY1"), as desktops name it too.
  std::string outputName;
  // The output was connected already before it drove this monitor (one of
  // ours driven before): desktops see no output come, so none answers one.
  bool seenBefore = false;
  bool operator==(const Backing&) const = default;
};

// outputRefused: the server would not show the backing's mode on its CRTC.
enum class LayoutResult { done, refused, cannotGrow, notListed, outputRefused };

namespace MonitorLayout {

// Every monitor the server lists, in its order. Empty on a dead connection.
// Names cost one round trip each; without them `name` stays empty.
std::vector<Monitor> monitors(Connection& c, bool withNames = true);
std::optional<Size> framebuffer(Connection& c);
// The largest framebuffer the server accepts (its reported maximum).
std::optional<Size> maximumFramebuffer(Connection& c);
// RandR 1.5 and room to grow beyond the current framebuffer.
bool canGrow(Connection& c);
// A new user monitor `name` at `rect` (which may start at a negative
// coordinate). refused: the name is taken or the server refused the monitor;
// cannotGrow: the framebuffer cannot hold it; notListed: the server does not
// list it afterwards. With a backing, its CRTC is set at the monitor's place
// and the monitor names its output. On failure the layout is put back.
LayoutResult add(Connection& c, const std::string& name, Rect rect, int mmWidth, int mmHeight,
                 const std::optional<Backing>& backing = std::nullopt);
// Moves a user monitor (deleted and set again under its name), and the CRTC
// of its output with it. cannotGrow: the framebuffer cannot hold the layout;
// outputRefused: the server would not show the output's mode at the new place.
LayoutResult move(Connection& c, std::uint32_t id, Rect rect);
// Where a desktop tool (xrandr --pos, the desktop's display settings) put the
// CRTC of the user monitor's one output, the monitor goes too, keeping its
// size; nothing else changes. False when the monitor is unknown.
bool followOutput(Connection& c, std::uint32_t id);
// Held, in this process, while one of the layout changes here is made in its
// several steps (monitors, CRTCs, framebuffer): whoever follows outputs from
// another connection takes it first, so that it never takes one of those
// steps for a desktop tool's move. Its place in the one order of locks: after
// the shared connection's lock, before any grab of the server (ServerGrab).
// Its holder may wait on the X server, so nobody waits for it while holding
// the server.
std::recursive_timed_mutex& changeLock();
// Seconds a layout change waits for the change lock before it gives up.
constexpr double kChangeWait = 3.0;
// The change lock, taken within `seconds`; on time-out it does not own the
// lock, and the trace says which change was given up.
ChangeHold holdChanges(const char* what, double seconds = kChangeWait);
// How many layout changes the calling thread gave up: a change lock that did
// not come in time, or a grab of the server that had to be let go (the server
// did not answer). Whoever sees it grow may try again once the server answers.
std::uint64_t changesGivenUp();
// Counts one more for the calling thread (ServerGrab does, for its grab).
void countGivenUp();
// Whether the CRTC of the user monitor's one output shows a mode of ours
// (named with `modePrefix`) of the monitor's size at the monitor's place, as
// it was set; true for a monitor without an output.
bool showsOwnMode(Connection& c, std::uint32_t id, const std::string& modePrefix);
// Shows such a mode on the output again, where its CRTC now is (a desktop's
// display manager may have set a mode of its own on the new output, or turned
// it off), and the monitor goes there too.
LayoutResult reapplyOwnMode(Connection& c, std::uint32_t id, const std::string& modePrefix);
// The primary output (X resource id); 0 without one.
unsigned long primaryOutput(Connection& c);
// Makes `output` primary again (0: none).
void setPrimaryOutput(Connection& c, unsigned long output);
// For `seconds`, on a queue and a connection of its own: when no output is
// primary any more (a desktop's display manager drops the flag as outputs
// come and go: xfsettingsd), `output` is made primary again, once. Another
// output made primary (the user's choice) is left alone.
void keepPrimary(const std::shared_ptr<Connection>& c, unsigned long output, double seconds);
// Ends every such watch; returns once none is talking to its server any more
// (before that server goes, at exit or at a test's end).
void endPrimaryWatches();
// How often such watches of this process put the primary flag back: each is a
// desktop's answer to an output that came or went. Any thread.
std::uint64_t primaryRestorations();
// Has the server look at its outputs again: a newly connected one is
// announced (RROutputChangeNotify) only then, and desktops answer it.
void probeOutputs(Connection& c);
// When a CRTC configuration was last set, by any client (the server's
// timestamp); 0 without RandR. A desktop that sets up the outputs moves it
// even where it sets what was already shown.
unsigned long configurationTime(Connection& c);
// The running window manager's name (_NET_WM_NAME of its check window); empty
// without one.
std::string windowManagerName(Connection& c);
// The places of the lit CRTCs, in the server's order.
std::vector<Rect> crtcAreas(Connection& c);
// Deletes user monitors, turns off the CRTCs that drive only their outputs
// and shrinks the framebuffer; unknown ids are ignored.
void remove(Connection& c, const std::vector<std::uint32_t>& ids);
// Turns the CRTCs off and shrinks the framebuffer to what remains.
void switchOff(Connection& c, const std::vector<unsigned long>& crtcs);
// Who made the user monitor `name`: a short text kept on the root window under
// the monitor's name atom, for every client to read. Set it before the monitor
// is added, so that no client sees the monitor without it. Returns the
// monitor's id to be (its name atom), 0 when the mark could not be set.
std::uint32_t setOwnerMark(Connection& c, const std::string& name, const std::string& text);
// The mark of monitor `id` as stored (another client may have written it), at
// most kMaxOwnerMarkBytes; empty without one.
std::optional<std::string> ownerMark(Connection& c, std::uint32_t id);
void clearOwnerMark(Connection& c, std::uint32_t id);
constexpr long kMaxOwnerMarkBytes = 256;
// The ids of user monitors whose name starts with `prefix`.
std::vector<std::uint32_t> withPrefix(Connection& c, const std::string& prefix);
// True on XWayland, where other clients' pixels cannot be read.
bool isXWayland(Connection& c);

}  // namespace MonitorLayout

}  // namespace mirava::x11
