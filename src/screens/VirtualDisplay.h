#pragma once
// Virtual displays: each is a RandR monitor of its own on a framebuffer grown to
// hold it, driven by a spare output's CRTC where the server has one (so the
// pointer can enter it). A VDHandle owns its display: the display exists as
// long as any copy of the handle holds `object`; when the last copy goes, the
// CRTC goes off, its mode is destroyed, the monitor is deleted and the
// framebuffer shrinks to what remains. Creation, release and the stale sweep
// each hold the X server for their few requests, so that another copy sees
// each as one step. Nothing here throws: a failure is a status code. Called
// on the main thread.

#include <cstdint>
#include <memory>
#include <string>

namespace mirava {

struct VDHandle {
  // Stable for the display's life and never 0 for a live display.
  std::uint32_t displayID = 0;
  // What keeps the display: the display system's own object.
  std::shared_ptr<void> object;
  // 0 on success, else the stage that failed:
  //   1 no X server with RandR 1.5, 2 size outside the limits,
  //   3 the monitor was refused, 4 the framebuffer cannot grow to hold it,
  //   5 the monitor is not listed afterwards.
  std::int64_t statusCode = 0;
  // The output that drives the display, by its name; empty without one.
  std::string output;
  // That output was connected already (it drove one of ours before), so the
  // desktop saw no output come.
  bool outputSeenBefore = false;
};

// Limits in points, both ends included.
constexpr std::uint64_t kVirtualDisplayMinWidth = 320;
constexpr std::uint64_t kVirtualDisplayMinHeight = 240;
constexpr std::uint64_t kVirtualDisplayMaxSide = 4096;
// Monitors of this program are named with this prefix, followed by the iPad's
// name (capped) and the serial, so two iPads of one name stay distinct.
inline constexpr const char* kVirtualDisplayNamePrefix = "Mirava · ";
// The names of the modes made for virtual displays start so.
inline constexpr const char* kVirtualModeNamePrefix = "mirava-";
constexpr std::size_t kVirtualDisplayNameMaxBytes = 64;

// True on an X server with RandR 1.5 whose framebuffer can grow.
bool VDVirtualDisplayAvailable();
// One display of width x height points (one X pixel per point). With hiDPI the
// reported physical size is that of twice as many pixels at 264 pixels per inch.
// The new display sits right of everything else, level with the top.
VDHandle VDCreateVirtualDisplaySized(const std::string& name, std::uint32_t serial, bool hiDPI,
                                     std::uint64_t width, std::uint64_t height);
VDHandle VDCreateVirtualDisplay(const std::string& name, std::uint32_t serial, bool hiDPI);

// The monitor name for an iPad's name and serial: the prefix, the name cut to
// kVirtualDisplayNameMaxBytes (on a character boundary, control characters
// replaced by spaces), a space and "#" with the serial in decimal.
std::string virtualDisplayMonitorName(const std::string& name, std::uint32_t serial);
// The primary output now (0: none), and for the next two seconds the same
// made primary again where a desktop's display manager drops the flag as an
// output comes or goes (xfsettingsd does; its panel then moves).
unsigned long primaryFound();
void keepPrimaryFound(unsigned long output);
// Deletes monitors, CRTC settings and modes of ours that no running copy of
// the program holds and shrinks the framebuffer back: those of ended
// processes, those without a readable owner mark, and this process's own that
// no live handle holds. Called at start and at exit; another running copy's
// displays stay.
void VDRemoveStaleDisplays();

}  // namespace mirava
