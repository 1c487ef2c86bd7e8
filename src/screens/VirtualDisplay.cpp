#include "screens/VirtualDisplay.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "platform/x11/MonitorLayout.h"

namespace mirava {

namespace {

// Monitors owned by live handles of this process: stale-display cleanup keeps them.
std::mutex liveLock;
std::multiset<std::uint32_t> liveIDs;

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

// Holds one monitor; deleting the last holder deletes the monitor and shrinks
// the framebuffer.
class VirtualDisplayObject {
 public:
  VirtualDisplayObject(std::shared_ptr<x11::Connection> connection, std::uint32_t id)
      : connection_(std::move(connection)), id_(id) {
    std::lock_guard<std::mutex> guard(liveLock);
    liveIDs.insert(id_);
  }
  ~VirtualDisplayObject() {
    {
      std::lock_guard<std::mutex> guard(liveLock);
      liveIDs.erase(liveIDs.find(id_));
    }
    if (connection_->alive()) x11::MonitorLayout::remove(*connection_, {id_});
  }
  VirtualDisplayObject(const VirtualDisplayObject&) = delete;
  VirtualDisplayObject& operator=(const VirtualDisplayObject&) = delete;

 private:
  std::shared_ptr<x11::Connection> connection_;
  std::uint32_t id_;
};

std::string virtualDisplayMonitorName(const std::string& name, std::uint32_t serial) {
  return std::string(kVirtualDisplayNamePrefix) + capName(name, kVirtualDisplayNameMaxBytes) + " #" +
         std::to_string(serial);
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
  // Right of everything, level with the top.
  auto framebuffer = x11::MonitorLayout::framebuffer(*connection);
  if (!framebuffer) return VDFailed(1);
  x11::Rect rect{framebuffer->width, 0, static_cast<int>(width), static_cast<int>(height)};
  switch (x11::MonitorLayout::add(*connection, monitorName, rect, mmWidth, mmHeight)) {
    case x11::LayoutResult::done:
      break;
    case x11::LayoutResult::refused:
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
      handle.object = std::make_shared<VirtualDisplayObject>(connection, monitor.id);
      return handle;
    }
  }
  return VDFailed(5);
}

VDHandle VDCreateVirtualDisplay(const std::string& name, std::uint32_t serial, bool hiDPI) {
  return VDCreateVirtualDisplaySized(name, serial, hiDPI, 1024, 768);
}

void VDRemoveStaleDisplays() {
  auto connection = x11::Connection::shared();
  if (!connection || !connection->hasRandr15()) return;
  std::vector<std::uint32_t> stale = x11::MonitorLayout::withPrefix(*connection, kVirtualDisplayNamePrefix);
  {
    std::lock_guard<std::mutex> guard(liveLock);
    std::erase_if(stale, [](std::uint32_t id) { return liveIDs.count(id) > 0; });
  }
  if (!stale.empty()) x11::MonitorLayout::remove(*connection, stale);
}

}  // namespace mirava
