#include "platform/x11/ScreenGrabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

namespace mirava::x11 {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

bool intersects(const Rect& a, int x, int y, int width, int height) {
  return x < a.maxX() && a.x < x + width && y < a.maxY() && a.y < y + height;
}

// One shared-memory image of a fixed size.
struct ShmImage {
  Connection* connection = nullptr;
  XShmSegmentInfo info{};
  XImage* image = nullptr;

  ~ShmImage() {
    // A dead connection is not touched again (Xlib may still hold its lock);
    // the server that held the segment is gone anyway.
    if (image) {
      if (connection->alive()) {
        XShmDetach(connection->display(), &info);
        XSync(connection->display(), False);
      }
      image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image);   // client memory only: no request
    }
    if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
  }

  static std::unique_ptr<ShmImage> make(Connection& c, int width, int height) {
    auto shm = std::make_unique<ShmImage>();
    shm->connection = &c;
    Visual* visual = DefaultVisual(c.display(), c.screen());
    int depth = DefaultDepth(c.display(), c.screen());
    XImage* image = XShmCreateImage(c.display(), visual, depth, ZPixmap, nullptr, &shm->info, width, height);
    if (!image) return nullptr;
    if (image->bits_per_pixel != 32) {
      XDestroyImage(image);
      return nullptr;
    }
    shm->info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm->info.shmid < 0) {
      XDestroyImage(image);
      return nullptr;
    }
    shm->info.shmaddr = image->data = static_cast<char*>(shmat(shm->info.shmid, nullptr, 0));
    if (shm->info.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm->info.shmid, IPC_RMID, nullptr);
      image->data = nullptr;
      XDestroyImage(image);
      return nullptr;
    }
    shm->info.readOnly = False;
    ErrorTrap trap(c);
    Status attached = XShmAttach(c.display(), &shm->info);
    bool ok = trap.finish() == 0 && attached;
    // Marked for removal now: it goes away with the last detach, even if this
    // process dies.
    shmctl(shm->info.shmid, IPC_RMID, nullptr);
    if (!ok) {
      image->data = nullptr;
      XDestroyImage(image);
      return nullptr;
    }
    shm->image = image;
    return shm;
  }
};

// Draws a premultiplied ARGB cursor onto a BGRA frame whose top-left is (ox, oy)
// in X coordinates.
void drawCursor(const XFixesCursorImage& cursor, int ox, int oy, PixelFrame& frame) {
  int left = cursor.x - cursor.xhot - ox;
  int top = cursor.y - cursor.yhot - oy;
  for (int cy = 0; cy < cursor.height; ++cy) {
    int y = top + cy;
    if (y < 0 || y >= frame.height()) continue;
    std::uint8_t* row = frame.mutableRow(y);
    for (int cx = 0; cx < cursor.width; ++cx) {
      int x = left + cx;
      if (x < 0 || x >= frame.width()) continue;
      // Xlib hands the pixels over as longs, whatever their width.
      auto argb = static_cast<std::uint32_t>(cursor.pixels[cy * cursor.width + cx]);
      std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* p = row + x * 4;
      std::uint32_t keep = 255 - alpha;
      p[0] = static_cast<std::uint8_t>((argb & 0xFF) + p[0] * keep / 255);
      p[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xFF) + p[1] * keep / 255);
      p[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xFF) + p[2] * keep / 255);
      p[3] = 255;
    }
  }
}

}  // namespace

struct ScreenGrabber::Impl {
  std::shared_ptr<Connection> connection;
  Damage damage = None;
  XserverRegion parts = None;
  int damageEvent = 0;
  bool hasShm = false;
  bool hasFixes = false;
  bool first = true;
  std::unique_ptr<ShmImage> shm;
  PixelFrame staging;  // the area at its own size, when the output is scaled
  // The cursor as last seen.
  int cursorX = -1, cursorY = -1, cursorW = 0, cursorH = 0;
  unsigned long cursorSerial = 0;

  Display* d() const { return connection->display(); }

  ~Impl() {
    shm.reset();
    if (!connection->alive()) return;
    if (damage != None) XDamageDestroy(d(), damage);
    if (parts != None) XFixesDestroyRegion(d(), parts);
    XSync(d(), False);
  }

  // Copies `area` from the screen into `out`, which has the area's size.
  bool readArea(const Rect& area, PixelFrame& out) {
    if (hasShm) {
      if (!shm || shm->image->width != area.width || shm->image->height != area.height) {
        shm.reset();
        shm = ShmImage::make(*connection, area.width, area.height);
        if (!shm) hasShm = false;
      }
    }
    XImage* image = nullptr;
    bool owned = false;
    if (hasShm && shm) {
      if (!XShmGetImage(d(), connection->root(), shm->image, area.x, area.y, AllPlanes)) return false;
      image = shm->image;
    } else {
      ErrorTrap trap(*connection);
      image = XGetImage(d(), connection->root(), area.x, area.y, static_cast<unsigned>(area.width),
                        static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
      if (trap.finish() != 0 || !image) {
        if (image) XDestroyImage(image);
        return false;
      }
      owned = true;
      if (image->bits_per_pixel != 32) {
        XDestroyImage(image);
        return false;
      }
    }
    for (int y = 0; y < area.height; ++y) {
      const auto* src = reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::size_t>(image->bytes_per_line) * y);
      auto* dst = reinterpret_cast<std::uint32_t*>(out.mutableRow(y));
      // The pad byte of a 24-bit visual becomes opaque alpha.
      for (int x = 0; x < area.width; ++x) dst[x] = src[x] | 0xFF000000u;
    }
    if (owned) XDestroyImage(image);
    return true;
  }
};

std::unique_ptr<ScreenGrabber> ScreenGrabber::open() {
  auto connection = Connection::open();
  if (!connection) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->connection = connection;
  Display* d = connection->display();
  int errorBase = 0, major = 0, minor = 0;
  Bool pixmaps = False;
  impl->hasShm = XShmQueryExtension(d) && XShmQueryVersion(d, &major, &minor, &pixmaps);
  int fixesEvent = 0;
  impl->hasFixes = XFixesQueryExtension(d, &fixesEvent, &errorBase);
  if (impl->hasFixes) XFixesQueryVersion(d, &major, &minor);
  if (!XDamageQueryExtension(d, &impl->damageEvent, &errorBase) || !impl->hasFixes) return nullptr;
  XDamageQueryVersion(d, &major, &minor);
  impl->damage = XDamageCreate(d, connection->root(), XDamageReportNonEmpty);
  impl->parts = XFixesCreateRegion(d, nullptr, 0);
  XSync(d, False);
  return std::unique_ptr<ScreenGrabber>(new ScreenGrabber(std::move(impl)));
}

ScreenGrabber::ScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenGrabber::~ScreenGrabber() = default;

bool ScreenGrabber::alive() const { return impl_->connection->probe(); }

std::vector<Monitor> ScreenGrabber::monitors() { return MonitorLayout::monitors(*impl_->connection, false); }

std::optional<Size> ScreenGrabber::framebuffer() { return MonitorLayout::framebuffer(*impl_->connection); }

bool ScreenGrabber::changed(const Rect& area, bool cursor) {
  Impl& s = *impl_;
  if (!s.connection->probe()) return false;
  Display* d = s.d();
  // Damage events only say that the damage is no longer empty; the region
  // itself tells where.
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
  }
  bool drawn = false;
  XDamageSubtract(d, s.damage, None, s.parts);
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(d, s.parts, &count);
  for (int i = 0; rects && i < count && !drawn; ++i) {
    drawn = intersects(area, rects[i].x, rects[i].y, rects[i].width, rects[i].height);
  }
  if (rects) XFree(rects);
  if (cursor) {
    if (XFixesCursorImage* image = XFixesGetCursorImage(d)) {
      int x = image->x - image->xhot, y = image->y - image->yhot;
      bool moved = x != s.cursorX || y != s.cursorY || image->cursor_serial != s.cursorSerial;
      if (moved && (intersects(area, x, y, image->width, image->height) ||
                    intersects(area, s.cursorX, s.cursorY, s.cursorW, s.cursorH)))
        drawn = true;
      s.cursorX = x;
      s.cursorY = y;
      s.cursorW = image->width;
      s.cursorH = image->height;
      s.cursorSerial = image->cursor_serial;
      XFree(image);
    }
  }
  bool result = drawn || s.first;
  s.first = false;
  return result;
}

bool ScreenGrabber::grab(const Rect& area, bool cursor, PixelFrame& out) {
  Impl& s = *impl_;
  if (!s.connection->alive() || area.width < 1 || area.height < 1 || out.empty()) return false;
  bool scaled = out.width() != area.width || out.height() != area.height;
  if (scaled && (s.staging.width() != area.width || s.staging.height() != area.height))
    s.staging = PixelFrame::allocate(area.width, area.height);
  PixelFrame& target = scaled ? s.staging : out;
  if (!s.readArea(area, target)) return false;
  if (cursor && s.hasFixes) {
    if (XFixesCursorImage* image = XFixesGetCursorImage(s.d())) {
      drawCursor(*image, area.x, area.y, target);
      XFree(image);
    }
  }
  if (scaled) {
    // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
    if (libyuv::ARGBScale(target.data(), target.stride(), target.width(), target.height(), out.mutableData(),
                          out.stride(), out.width(), out.height(), libyuv::kFilterBox) != 0)
      return false;
  }
  return true;
}

}  // namespace mirava::x11
