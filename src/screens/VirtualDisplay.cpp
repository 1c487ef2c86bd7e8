#include "screens/VirtualDisplay.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "platform/x11/MonitorLayout.h"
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

// Holds the X server for this connection alone while it lives: another
// client (another copy of the program) never sees a name checked but not yet
// marked and taken, nor a display gone but still marked. Nothing done under
// it may wait for another client.
class ServerGrab {
 public:
  explicit ServerGrab(x11::Connection& connection) : connection_(connection) {
    if (connection_.probe()) XGrabServer(connection_.display());
  }
  ~ServerGrab() {
    if (!connection_.alive()) return;
    XUngrabServer(connection_.display());
    XFlush(connection_.display());
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  x11::Connection& connection_;
};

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
      ServerGrab grab(*connection_);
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
  ServerGrab grab(*connection);
  // Right of everything, level with the top.
  auto framebuffer = x11::MonitorLayout::framebuffer(*connection);
  if (!framebuffer) return VDFailed(1);
  x11::Rect rect{framebuffer->width, 0, static_cast<int>(width), static_cast<int>(height)};
  // A taken name is refused before its owner's mark could be touched.
  for (const x11::Monitor& monitor : x11::MonitorLayout::monitors(*connection)) {
    if (monitor.name == monitorName) return VDFailed(3);
  }
  // Marked before it exists, so that another copy of the program never sees
  // it without its owner.
  const std::uint32_t marked = x11::MonitorLayout::setOwnerMark(*connection, monitorName, DisplayOwner::self().text());
  // A spare output drives the display where there is one, so that the pointer
  // can enter it. Without one the display is a monitor alone: it is drawn
  // into and captured all the same, but Xorg confines the pointer to the
  // areas of CRTCs, so the mouse cannot move onto it.
  std::optional<x11::Backing> backing =
      x11::VirtualOutput::prepare(*connection, freshModeName(width, height), rect.width, rect.height);
  x11::LayoutResult result = x11::MonitorLayout::add(*connection, monitorName, rect, mmWidth, mmHeight, backing);
  if (backing && result != x11::LayoutResult::done) {
    x11::VirtualOutput::release(*connection, *backing);
    backing.reset();
    if (result == x11::LayoutResult::outputRefused)
      result = x11::MonitorLayout::add(*connection, monitorName, rect, mmWidth, mmHeight);
  }
  if (result != x11::LayoutResult::done) x11::MonitorLayout::clearOwnerMark(*connection, marked);
  switch (result) {
    case x11::LayoutResult::done:
      break;
    case x11::LayoutResult::refused:
    case x11::LayoutResult::outputRefused:
      return VDFailed(3);
    case x11::LayoutResult::cannotGrow:
      return VDFailed(4);
    case x11::LayoutResult::notListed:
      return VDFailed(5);
  }
  for (const x11::Monitor& monitor : x11::MonitorLayout::monitors(*connection)) {
    if (monitor.name == monitorName && monitor.id != 0) {
      VDHandle handle;
      handle.displayID = monitor.id;
      handle.object = std::make_shared<VirtualDisplayObject>(connection, monitor.id, backing);
      if (backing) {
        handle.output = backing->outputName;
        handle.outputSeenBefore = backing->seenBefore;
      }
      return handle;
    }
  }
  if (backing) x11::VirtualOutput::release(*connection, *backing);
  x11::MonitorLayout::clearOwnerMark(*connection, marked);
  return VDFailed(5);
}

VDHandle VDCreateVirtualDisplay(const std::string& name, std::uint32_t serial, bool hiDPI) {
  return VDCreateVirtualDisplaySized(name, serial, hiDPI, 1024, 768);
}

void VDRemoveStaleDisplays() {
  auto connection = x11::Connection::shared();
  if (!connection || !connection->hasRandr15()) return;
  std::lock_guard<std::recursive_mutex> use(connection->lock());
  ServerGrab grab(*connection);
  std::vector<std::uint32_t> stale = x11::MonitorLayout::withPrefix(*connection, kVirtualDisplayNamePrefix);
  std::erase_if(stale, [&](std::uint32_t id) {
    auto mark = x11::MonitorLayout::ownerMark(*connection, id);
    return keptFor(mark ? DisplayOwner::parse(*mark) : std::nullopt);
  });
  std::vector<unsigned long> keptModes;
  {
    std::lock_guard<std::mutex> guard(liveLock);
    std::erase_if(stale, [](std::uint32_t id) { return liveIDs.count(id) > 0; });
    keptModes.assign(liveModes.begin(), liveModes.end());
  }
  // Deleting a monitor turns off the CRTC that drove it; its mode goes next,
  // and with it any CRTC that still shows a mode of an ended run.
  if (!stale.empty()) x11::MonitorLayout::remove(*connection, stale);
  for (std::uint32_t id : stale) x11::MonitorLayout::clearOwnerMark(*connection, id);
  x11::VirtualOutput::releaseModes(*connection, kModeNamePrefix, [&](const std::string& name, unsigned long mode) {
    return std::find(keptModes.begin(), keptModes.end(), mode) != keptModes.end() || keptFor(modeOwner(name));
  });
}

}  // namespace mirava
