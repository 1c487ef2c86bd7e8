#pragma once
// Display operations shared by the screen backend, the capture pipeline and the
// browser viewer: making a virtual display an extended desktop at an origin,
// moving displays, the active displays' rectangles (the main display first),
// finding a capturable display and building capture streams. Rectangles and
// origins are in the global display space (the main display's top-left corner
// is (0, 0)); one X pixel is one point. No state of its own; called on the main
// thread unless a function says otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "screens/CaptureStream.h"
#include "screens/ScreenRect.h"
#include "screens/VirtualDisplay.h"

namespace mirava {

// A failure the user may see: domain "Mirava", code 1, and its text.
struct DisplayFailure {
  std::string domain = "Mirava";
  int code = 1;
  std::string message;
  bool operator==(const DisplayFailure&) const = default;
};

template <class T>
using DisplayResult = std::variant<T, DisplayFailure>;

// A display that can be captured, as the capture system lists it.
struct CapturableDisplay {
  std::uint32_t displayID = 0;
  int width = 0;   // points (= pixels)
  int height = 0;
  bool operator==(const CapturableDisplay&) const = default;
};

struct DisplayOrigin {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const DisplayOrigin&) const = default;
};

namespace ExtendedDesktop {

// A configured virtual display of width x height points at `origin`, or the
// failure's text. A display created but not configured is released again.
DisplayResult<VDHandle> createSized(const std::string& name, std::uint32_t serial, std::int64_t width,
                                    std::int64_t height, DisplayOrigin origin);
// The same, telling a failure that is worth another try: the X server did
// not answer in time and a step was given up.
struct Creation {
  DisplayResult<VDHandle> result;
  bool givenUp = false;
};
Creation create(const std::string& name, std::uint32_t serial, std::int64_t width, std::int64_t height,
                DisplayOrigin origin);
// True when the display now sits at `origin`; the CRTC of the output that
// drives it, if any, moves with it.
bool move(std::uint32_t displayID, DisplayOrigin origin);
// Every active display except the excluded ones: the main display first, then
// the others by ascending id. No X server: none.
std::vector<ScreenRect> activeDisplayRects(const std::set<std::uint32_t>& excluding);
// The display's rectangle; all zero when there is no such display.
ScreenRect rect(std::uint32_t displayID);
// The display's rectangle after it went where its output's CRTC is (a desktop
// tool may have moved that); all zero when there is no such display.
ScreenRect follow(std::uint32_t displayID);
// The main display's id (the primary output's monitor, else the first monitor
// of a real output that is not one of our virtual displays); 0 without one.
std::uint32_t mainDisplayID();
bool isActive(std::uint32_t displayID);
// Looks the display up, and again every 0.2 s while it is missing, 12 times in
// all; then fails with "The selected display is unavailable.". `completion`
// runs once on `queue` unless the returned handle is cancelled first; the
// queue must outlive the lookup.
std::shared_ptr<Cancellable> screen(std::uint32_t displayID,
                                    std::function<void(DisplayResult<CapturableDisplay>)> completion,
                                    Queue& queue);
// Where the desktop's display manager answers a newly connected output on its
// own (mutter, xfwm4 with xfsettingsd), waits for its answer to the new
// display's output made by createSized: a mode of its own set on it (the
// display's own mode is shown there again, once), a CRTC configuration set,
// or the primary flag dropped (and put back). It looks every 0.05 s, for at
// most 2 s, and traces which answer ended the wait, or that none came; then
// `completion` runs once on `queue`, unless the returned handle is cancelled
// first. Elsewhere it runs at once (on the queue). The queue must outlive the
// wait.
std::shared_ptr<Cancellable> settle(std::uint32_t displayID, std::function<void()> completion, Queue& queue);
// A new capture stream of the display (not started) with configuration().
std::shared_ptr<CaptureStream> stream(const CapturableDisplay& display, int width, int height,
                                      const FloatRect& sourceRect = {});
// BGRA, at most 30 pictures a second, queue depth 3, cursor shown.
StreamConfiguration configuration(int width, int height, const FloatRect& sourceRect = {});
// The failures every display system reports, in the interface language:
// "The selected display is unavailable.", a virtual display that could not be
// made (statusCode as VDHandle's), one that did not get its size, and one that
// could not be put in its place.
std::string displayUnavailable();
DisplayFailure creationFailure(std::int64_t statusCode);
DisplayFailure modeUnavailable(std::int64_t width, std::int64_t height);
DisplayFailure arrangementFailure();
// Runs `step` on `queue` at once, then every `pause` seconds until it returns
// true or the token is cancelled.
std::shared_ptr<Cancellable> repeatOnQueue(Queue& queue, double pause, std::function<bool()> step);
// Whether this program may read other clients' pixels: true on an X server that
// is not XWayland, false under XWayland or without an X server.
bool preflightScreenCaptureAccess();

}  // namespace ExtendedDesktop

}  // namespace mirava
