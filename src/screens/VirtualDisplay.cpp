#include "screens/VirtualDisplay.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "platform/x11/MonitorLayout.h"
#include "platform/x11/ServerGrab.h"
#include "platform/x11/VirtualOutput.h"
#include "screens/DisplayOwner.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace mirava {

namespace {

// Modes that back our displays are named with this prefix, then the size, a
// count, "@" and the owner's mark, so that names never clash within one server
// and tell which process a mode belongs to.
constexpr const char* kModeNamePrefix = kVirtualModeNamePrefix;

// Monitors and modes owned by live handles of this process: stale-display
// cleanup keeps them.
std::mutex liveLock;
std::multiset<std::uint32_t> liveIDs;
std::multiset<unsigned long> liveModes;

std::string freshModeName(std::uint64_t width, std::uint64_t height) {
  static std::atomic<unsigned> count{0};
  return std::string(kModeNamePrefix) + std::to_string(width) + "x" + std::to_string(height) + "-" +
         std::to_string(++count) + "@" + DisplayOwner::self().text();
}

// A leftover of another process that may still run is not ours to remove; our
// own leftovers are those no live handle holds.
bool keptFor(const std::optional<DisplayOwner>& owner) {
  return owner && !(*owner == DisplayOwner::self()) && owner->mayBeAlive();
}

std::optional<DisplayOwner> modeOwner(const std::string& name) {
  std::size_t at = name.find('@');
  if (at == std::string::npos) return std::nullopt;
  return DisplayOwner::parse(std::string_view(name).substr(at + 1));
}

VDHandle VDFailed(std::int64_t status) {
  VDHandle handle;
  handle.statusCode = status;
  return handle;
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a character, and
// turns control characters into spaces.
std::string capName(const std::string& name, std::size_t limit) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    unsigned char lead = static_cast<unsigned char>(name[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= name.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(name[i + k]) >> 6) == 0x2;
    if (!valid) {
      // A broken sequence: one replacement character in its place.
      if (out.size() + 3 > limit) break;
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (out.size() + length > limit) break;
    if (length == 1 && (lead < 0x20 || lead == 0x7F)) {
      out += ' ';
    } else {
      out.append(name, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace

// Holds one monitor and the output that drives it, if any; deleting the last
// holder turns the output's CRTC off, destroys its mode, deletes the monitor
// and shrinks the framebuffer.
class VirtualDisplayObject {
 public:
  VirtualDisplayObject(std::shared_ptr<x11::Connection> connection, std::uint32_t id,
                       std::optional<x11::Backing> backing)
      : connection_(std::move(connection)), id_(id), backing_(backing) {
    std::lock_guard<std::mutex> guard(liveLock);
    liveIDs.insert(id_);
    if (backing_) liveModes.insert(backing_->mode);
  }
  ~VirtualDisplayObject() {
    bool last = false;
    {
      std::lock_guard<std::mutex> guard(liveLock);
      liveIDs.erase(liveIDs.find(id_));
      last = liveIDs.count(id_) == 0;
      if (backing_) liveModes.erase(liveModes.find(backing_->mode));
    }
    if (!connection_->alive()) return;
    std::lock_guard<std::recursive_mutex> guard(connection_->lock());
    const unsigned long primary = x11::MonitorLayout::primaryOutput(*connection_);
    {
      // A display not removed now is an unheld leftover: the next start's
      // stale-display cleanup removes it.
      const x11::ChangeHold steps = x11::MonitorLayout::holdChanges("removing a display");
      x11::ServerGrab grab(connection_, steps);
      if (!grab.held()) return;
      x11::MonitorLayout::remove(*connection_, {id_});
      if (last) x11::MonitorLayout::clearOwnerMark(*connection_, id_);
      if (backing_) x11::VirtualOutput::release(*connection_, *backing_);
    }
    keepPrimaryFound(primary);
  }
  VirtualDisplayObject(const VirtualDisplayObject&) = delete;
  VirtualDisplayObject& operator=(const VirtualDisplayObject&) = delete;

 private:
  std::shared_ptr<x11::Connection> connection_;
  std::uint32_t id_;
  std::optional<x11::Backing> backing_;
};

std::string virtualDisplayMonitorName(const std::string& name, std::uint32_t serial) {
  return std::string(kVirtualDisplayNamePrefix) + capName(name, kVirtualDisplayNameMaxBytes) + " #" +
         std::to_string(serial);
}

namespace {
constexpr double kPrimaryKept = 2.0;
}  // namespace

unsigned long primaryFound() {
  auto connection = x11::Connection::shared();
  return connection ? x11::MonitorLayout::primaryOutput(*connection) : 0;
}

void keepPrimaryFound(unsigned long output) {
  auto connection = x11::Connection::shared();
  // The output's coming is announced now, so that the desktop answers it
  // while the flag is watched, not at whoever looks at the outputs next.
  if (connection) x11::MonitorLayout::probeOutputs(*connection);
  x11::MonitorLayout::keepPrimary(connection, output, kPrimaryKept);
}

bool VDVirtualDisplayAvailable() {
  auto connection = x11::Connection::shared();
  return connection && x11::MonitorLayout::canGrow(*connection);
}

namespace {

struct Made {
  std::int64_t status = 0;
  std::uint32_t id = 0;
  std::optional<x11::Backing> backing;
};

Made failedWith(std::int64_t status) {
  Made made;
  made.status = status;
  return made;
}

// Makes the display's monitor (and its output where one is spare) with the
// server held, right of everything and level with the top.
Made makeDisplay(const std::shared_ptr<x11::Connection>& connection, const x11::ChangeHold& steps,
                 const std::string& monitorName, int width, int height, int mmWidth, int mmHeight) {
  x11::ServerGrab grab(connection, steps);
  if (!grab.held()) return failedWith(1);
  x11::Connection& c = *connection;
  auto framebuffer = x11::MonitorLayout::framebuffer(c);
  if (!framebuffer) return failedWith(1);
  x11::Rect rect{framebuffer->width, 0, width, height};
  // A taken name is refused before its owner's mark could be touched.
  for (const x11::Monitor& monitor : x11::MonitorLayout::monitors(c)) {
    if (monitor.name == monitorName) return failedWith(3);
  }
  // Marked before it exists, so that another copy of the program never sees
  // it without its owner.
  const std::uint32_t marked = x11::MonitorLayout::setOwnerMark(c, monitorName, DisplayOwner::self().text());
  // A spare output drives the display where there is one, so that the pointer
  // can enter it. Without one the display is a monitor alone: it is drawn
  // into and captured all the same, but Xorg confines the pointer to the
  // areas of CRTCs, so the mouse cannot move onto it.
  std::optional<x11::Backing> backing =
      x11::VirtualOutput::prepare(c, freshModeName(width, height), rect.width, rect.height);
  x11::LayoutResult result = x11::MonitorLayout::add(c, monitorName, rect, mmWidth, mmHeight, backing);
  if (backing && result != x11::LayoutResult::done) {
    x11::VirtualOutput::release(c, *backing);
    backing.reset();
    if (result == x11::LayoutResult::outputRefused)
      result = x11::MonitorLayout::add(c, monitorName, rect, mmWidth, mmHeight);
  }
  if (result != x11::LayoutResult::done) x11::MonitorLayout::clearOwnerMark(c, marked);
  switch (result) {
    case x11::LayoutResult::done:
      break;
    case x11::LayoutResult::refused:
    case x11::LayoutResult::outputRefused:
      return failedWith(3);
    case x11::LayoutResult::cannotGrow:
      return failedWith(4);
    case x11::LayoutResult::notListed:
      return failedWith(5);
  }
  for (const x11::Monitor& monitor : x11::MonitorLayout::monitors(c)) {
    if (monitor.name == monitorName && monitor.id != 0) return Made{0, monitor.id, backing};
  }
  if (backing) x11::VirtualOutput::release(c, *backing);
  x11::MonitorLayout::clearOwnerMark(c, marked);
  return failedWith(5);
}

}  // namespace

VDHandle VDCreateVirtualDisplaySized(const std::string& name, std::uint32_t serial, bool hiDPI, std::uint64_t width,
                                     std::uint64_t height) {
  // The size check comes first, so that a bad size costs no X request.
  if (width < kVirtualDisplayMinWidth || height < kVirtualDisplayMinHeight || width > kVirtualDisplayMaxSide ||
      height > kVirtualDisplayMaxSide)
    return VDFailed(2);
  auto connection = x11::Connection::shared();
  if (!connection || !x11::MonitorLayout::canGrow(*connection)) return VDFailed(1);

  int scale = hiDPI ? 2 : 1;
  // The physical size claims 264 pixels per inch of the scaled size.
  int mmWidth = static_cast<int>(static_cast<double>(width * scale) / 264.0 * 25.4);
  int mmHeight = static_cast<int>(static_cast<double>(height * scale) / 264.0 * 25.4);
  std::string monitorName = virtualDisplayMonitorName(name, serial);

  std::lock_guard<std::recursive_mutex> guard(connection->lock());
  const x11::ChangeHold steps = x11::MonitorLayout::holdChanges("making a display");
  const Made made = makeDisplay(connection, steps, monitorName, static_cast<int>(width), static_cast<int>(height),
                                mmWidth, mmHeight);
  if (made.status != 0) return VDFailed(made.status);
  // Counted as live once the server is let go, still under the change lock,
  // so that no stale-display cleanup of this process sees it unheld.
  VDHandle handle;
  handle.displayID = made.id;
  handle.object = std::make_shared<VirtualDisplayObject>(connection, made.id, made.backing);
  if (made.backing) {
    handle.output = made.backing->outputName;
    handle.outputSeenBefore = made.backing->seenBefore;
  }
  return handle;
}

VDHandle VDCreateVirtualDisplay(const std::string& name, std::uint32_t serial, bool hiDPI) {
  return VDCreateVirtualDisplaySized(name, serial, hiDPI, 1024, 768);
}

void VDRemoveStaleDisplays() {
  auto connection = x11::Connection::shared();
  if (!connection || !connection->hasRandr15()) return;
  std::lock_guard<std::recursive_mutex> use(connection->lock());
  const x11::ChangeHold steps = x11::MonitorLayout::holdChanges("removing stale displays");
  // What live handles hold is read first: no display is made while the
  // change lock is held, and nothing waits for a lock under the grab.
  std::multiset<std::uint32_t> live;
  std::vector<unsigned long> keptModes;
  {
    std::lock_guard<std::mutex> guard(liveLock);
    live = liveIDs;
    keptModes.assign(liveModes.begin(), liveModes.end());
  }
  x11::ServerGrab grab(connection, steps);
  if (!grab.held()) return;
  std::vector<std::uint32_t> stale = x11::MonitorLayout::withPrefix(*connection, kVirtualDisplayNamePrefix);
  std::erase_if(stale, [&](std::uint32_t id) {
    auto mark = x11::MonitorLayout::ownerMark(*connection, id);
    return live.count(id) > 0 || keptFor(mark ? DisplayOwner::parse(*mark) : std::nullopt);
  });
  // Deleting a monitor turns off the CRTC that drove it; its mode goes next,
  // and with it any CRTC that still shows a mode of an ended run.
  if (!stale.empty()) x11::MonitorLayout::remove(*connection, stale);
  for (std::uint32_t id : stale) x11::MonitorLayout::clearOwnerMark(*connection, id);
  x11::VirtualOutput::releaseModes(*connection, kModeNamePrefix, [&](const std::string& name, unsigned long mode) {
    return std::find(keptModes.begin(), keptModes.end(), mode) != keptModes.end() || keptFor(modeOwner(name));
  });
}

}  // namespace mirava
