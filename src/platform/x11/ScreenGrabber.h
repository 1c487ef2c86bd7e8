#pragma once
// Reads one rectangle of the X screen into BGRA frames over a connection of its
// own, reading only what changed: XDamage says where the screen was drawn, XShm
// (segments private to this user and marked for removal at once) reads those
// rectangles into the kept picture of the area, XFixes and XInput 2 say when
// the cursor changed shape or moved. The connection's socket (fd()) becomes
// readable when any of that, or the monitor layout, changes. One thread at a
// time uses a grabber (the capture stream's queue).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/PixelFrame.h"
#include "platform/x11/MonitorLayout.h"

namespace mirava::x11 {

// What the events read since the last look say.
struct GrabberEvents {
  // The monitors or the framebuffer may have changed (RandR, root window).
  bool layout = false;
  // Something was drawn, or the pointer moved or changed shape, somewhere.
  bool activity = false;
};

class ScreenGrabber {
 public:
  // Empty without an X server (or without the Damage or XFixes extension).
  static std::unique_ptr<ScreenGrabber> open();
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // Also notices a server that hung up since the last request.
  bool alive() const;
  // The connection's socket, to wait on for events; owned by the grabber.
  int fd() const;
  // Reads every event that has arrived, without waiting and without a round trip.
  GrabberEvents takeEvents();
  // True when events sit in the socket or in Xlib's queue (read while waiting
  // for replies), so that waiting on fd() would miss them.
  bool eventsWaiting();
  // The server's monitors, without names.
  std::vector<Monitor> monitors();
  std::optional<Size> framebuffer();
  // Whether anything was drawn inside `area` (or, with `cursor`, the cursor
  // moved or changed there) since the last grab. Always true before the first
  // grab of that area. Asks the server only about what the events announced.
  bool changed(const Rect& area, bool cursor);
  // Brings the kept picture of `area` up to date (the whole area the first
  // time, the damaged rectangles afterwards) and writes it into `out`, scaled
  // to out's size, with the cursor drawn on top when asked. `out` is written
  // whole. `changed` receives where the picture may differ from the one the
  // last successful grab handed out, in out's pixels: what the damaged
  // rectangles reach through the scaler, and the cursor's old and new
  // places; everything after a failure or a change of area or output size.
  // False when the area cannot be read.
  bool grab(const Rect& area, bool cursor, PixelFrame& out, ChangedRegion& changed);

 private:
  struct Impl;
  explicit ScreenGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Rectangles to read for a set of damaged ones, each clipped to `area`: boxes
// are merged where reading their bounding box costs less than one more
// request, and at most kMaxReads remain.
std::vector<Rect> mergedReads(const std::vector<Rect>& damaged, const Rect& area);
inline constexpr std::size_t kMaxReads = 8;

}  // namespace mirava::x11
