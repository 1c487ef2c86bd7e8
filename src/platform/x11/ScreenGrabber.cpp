#include "platform/x11/ScreenGrabber.h"

#include "platform/KeptPicture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mirava::x11 {

namespace {

// One more request costs about as much as copying this many pixels more
// (a round trip against a few nanoseconds per pixel on both sides).
constexpr std::int64_t kRequestPixels = 64 * 1024;
// Boxes merged pair by pair at most (the search is quadratic in them).
constexpr std::size_t kMaxPairwise = 32;

std::int64_t areaOf(const Rect& r) { return static_cast<std::int64_t>(r.width) * r.height; }

bool intersects(const Rect& a, const Rect& b) {
  return a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY();
}

Rect bounding(const Rect& a, const Rect& b) {
  int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return Rect{x, y, std::max(a.maxX(), b.maxX()) - x, std::max(a.maxY(), b.maxY()) - y};
}

std::optional<Rect> clipped(const Rect& r, const Rect& area) {
  int x = std::max(r.x, area.x), y = std::max(r.y, area.y);
  int right = std::min(r.maxX(), area.maxX()), bottom = std::min(r.maxY(), area.maxY());
  if (right <= x || bottom <= y) return std::nullopt;
  return Rect{x, y, right - x, bottom - y};
}

// The cursor image as XFixes last described it; the place is the image's
// top-left corner in X coordinates.
struct Cursor {
  int hotX = 0, hotY = 0;
  int pointerX = 0, pointerY = 0;
  int width = 0, height = 0;
  unsigned long serial = 0;
  std::vector<std::uint32_t> pixels;  // premultiplied ARGB

  Rect rect() const { return Rect{pointerX - hotX, pointerY - hotY, width, height}; }
};

// What the last picture handed out shows of the cursor.
struct DrawnCursor {
  bool shown = false;
  Rect rect;
  unsigned long serial = 0;
  bool operator==(const DrawnCursor&) const = default;
};

// Draws the premultiplied ARGB cursor onto a BGRA frame whose top-left is
// (ox, oy) in X coordinates.
void drawCursor(const Cursor& cursor, int ox, int oy, PixelFrame& frame) {
  const Rect place = cursor.rect();
  for (int cy = 0; cy < cursor.height; ++cy) {
    int y = place.y + cy - oy;
    if (y < 0 || y >= frame.height()) continue;
    std::uint8_t* row = frame.mutableRow(y);
    for (int cx = 0; cx < cursor.width; ++cx) {
      int x = place.x + cx - ox;
      if (x < 0 || x >= frame.width()) continue;
      std::uint32_t argb = cursor.pixels[static_cast<std::size_t>(cy) * cursor.width + cx];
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

// One shared-memory image, large enough for the whole area; smaller
// rectangles are read into its start, rows packed.
struct ShmImage {
  Connection* connection = nullptr;
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  int width = 0, height = 0;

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
    shm->width = width;
    shm->height = height;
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

  // Reads `r` (X coordinates, at most the image's size) into the segment:
  // the server writes rows of r.width pixels with no padding.
  bool read(Connection& c, const Rect& r) {
    image->width = r.width;
    image->height = r.height;
    image->bytes_per_line = r.width * 4;
    return XShmGetImage(c.display(), c.root(), image, r.x, r.y, AllPlanes) != 0;
  }
};

}  // namespace

std::vector<Rect> mergedReads(const std::vector<Rect>& damaged, const Rect& area) {
  std::vector<Rect> reads;
  for (const Rect& r : damaged) {
    if (auto inside = clipped(r, area)) reads.push_back(*inside);
  }
  // Many boxes (text, drawn glyph by glyph) are first merged in one pass with
  // their neighbour in reading order, and read as one box if still too many,
  // so that the pairwise merge below stays cheap.
  if (reads.size() > kMaxPairwise / 2) {
    std::sort(reads.begin(), reads.end(),
              [](const Rect& a, const Rect& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    std::vector<Rect> joined{reads.front()};
    for (std::size_t i = 1; i < reads.size(); ++i) {
      Rect& last = joined.back();
      if (areaOf(bounding(last, reads[i])) - areaOf(last) - areaOf(reads[i]) <= kRequestPixels) {
        last = bounding(last, reads[i]);
      } else {
        joined.push_back(reads[i]);
      }
    }
    reads = std::move(joined);
  }
  if (reads.size() > kMaxPairwise) {
    Rect box = reads.front();
    for (const Rect& r : reads) box = bounding(box, r);
    reads.assign(1, box);
  }
  // Merge the pair that grows least while that costs less than a request, or
  // while there are too many; each pass removes one box.
  while (reads.size() > 1) {
    std::size_t bestA = 0, bestB = 0;
    std::int64_t bestGrowth = -1;
    for (std::size_t a = 0; a < reads.size(); ++a) {
      for (std::size_t b = a + 1; b < reads.size(); ++b) {
        std::int64_t growth = areaOf(bounding(reads[a], reads[b])) - areaOf(reads[a]) - areaOf(reads[b]);
        if (bestGrowth < 0 || growth < bestGrowth) {
          bestGrowth = growth;
          bestA = a;
          bestB = b;
        }
      }
    }
    if (bestGrowth > kRequestPixels && reads.size() <= kMaxReads) break;
    reads[bestA] = bounding(reads[bestA], reads[bestB]);
    reads.erase(reads.begin() + static_cast<std::ptrdiff_t>(bestB));
  }
  return reads;
}

struct ScreenGrabber::Impl {
  std::shared_ptr<Connection> connection;
  Damage damage = None;
  XserverRegion parts = None;
  int damageEvent = 0;
  int fixesEvent = 0;
  int inputOpcode = -1;  // XInput 2; -1 without it
  bool hasShm = false;
  std::unique_ptr<ShmImage> shm;

  // What the events announced and nobody asked the server about yet. All
  // start true, so the first look asks for everything.
  bool damageAnnounced = true;
  bool pointerMoved = true;
  bool cursorChanged = true;
  // Damaged rectangles (X coordinates) not yet read into the kept picture.
  std::vector<Rect> damaged;

  // The last picture of keptArea at its own size, without the cursor, and
  // the frames handed out of it.
  KeptPicture picture;
  Rect keptArea;
  bool keptValid = false;

  Cursor cursor;
  DrawnCursor drawn;

  Display* d() const { return connection->display(); }

  ~Impl() {
    shm.reset();
    if (!connection->alive()) return;
    if (damage != None) XDamageDestroy(d(), damage);
    if (parts != None) XFixesDestroyRegion(d(), parts);
    XSync(d(), False);
  }

  void select() {
    Display* dpy = d();
    Window root = connection->root();
    XSelectInput(dpy, root, StructureNotifyMask);
    if (connection->randrEventBase() > 0) XRRSelectInput(dpy, root, RRScreenChangeNotifyMask);
    XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
    int event = 0, error = 0;
    int major = 2, minor = 0;
    if (XQueryExtension(dpy, "XInputExtension", &inputOpcode, &event, &error) &&
        XIQueryVersion(dpy, &major, &minor) == Success) {
      // Raw motion comes from every device wherever the pointer is; motion on
      // the root also covers warps, which make no raw events.
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawMotion);
      XISetMask(bits, XI_Motion);
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      XISelectEvents(dpy, root, &mask, 1);
    } else {
      inputOpcode = -1;
    }
  }

  GrabberEvents take() {
    GrabberEvents events;
    if (!connection->probe()) return events;
    Display* dpy = d();
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == damageEvent + XDamageNotify) {
        damageAnnounced = true;
        events.activity = true;
      } else if (event.type == fixesEvent + XFixesCursorNotify) {
        cursorChanged = true;
        events.activity = true;
      } else if (event.type == GenericEvent && event.xcookie.extension == inputOpcode) {
        pointerMoved = true;
        events.activity = true;
      } else if (event.type == ConfigureNotify || (connection->randrEventBase() > 0 &&
                                                    event.type == connection->randrEventBase() + RRScreenChangeNotify)) {
        XRRUpdateConfiguration(&event);
        events.layout = true;
      }
    }
    return events;
  }

  // Asks the server what the events announced: where it drew, where the
  // pointer is, what the cursor looks like.
  void collect(bool wantCursor) {
    take();
    if (!connection->alive()) return;
    Display* dpy = d();
    if (damageAnnounced) {
      damageAnnounced = false;
      XDamageSubtract(dpy, damage, None, parts);
      int count = 0;
      XRectangle* rects = XFixesFetchRegion(dpy, parts, &count);
      for (int i = 0; rects && i < count; ++i) {
        damaged.push_back(Rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
      }
      if (rects) XFree(rects);
      // A storm of small drawings is read as one box.
      if (damaged.size() > 256) {
        Rect box = damaged.front();
        for (const Rect& r : damaged) box = bounding(box, r);
        damaged.assign(1, box);
      }
    }
    if (!wantCursor) return;
    if (cursorChanged) {
      cursorChanged = false;
      pointerMoved = false;
      if (XFixesCursorImage* image = XFixesGetCursorImage(dpy)) {
        cursor.hotX = image->xhot;
        cursor.hotY = image->yhot;
        cursor.pointerX = image->x;
        cursor.pointerY = image->y;
        cursor.width = image->width;
        cursor.height = image->height;
        cursor.serial = image->cursor_serial;
        // Xlib hands the pixels over as longs, whatever their width.
        cursor.pixels.assign(static_cast<std::size_t>(image->width) * image->height, 0);
        for (std::size_t i = 0; i < cursor.pixels.size(); ++i) {
          cursor.pixels[i] = static_cast<std::uint32_t>(image->pixels[i]);
        }
        XFree(image);
      }
    } else if (pointerMoved) {
      pointerMoved = false;
      Window rootReturn = 0, child = 0;
      int rootX = 0, rootY = 0, winX = 0, winY = 0;
      unsigned int buttons = 0;
      if (XQueryPointer(dpy, connection->root(), &rootReturn, &child, &rootX, &rootY, &winX, &winY, &buttons)) {
        cursor.pointerX = rootX;
        cursor.pointerY = rootY;
      }
    }
  }

  DrawnCursor cursorFor(bool shown) const {
    if (!shown || cursor.pixels.empty()) return DrawnCursor{};
    return DrawnCursor{true, cursor.rect(), cursor.serial};
  }

  // Copies `r` (X coordinates, inside keptArea) from the screen into the kept picture.
  bool readInto(const Rect& r) {
    if (hasShm && (!shm || shm->width != keptArea.width || shm->height != keptArea.height)) {
      shm.reset();
      shm = ShmImage::make(*connection, keptArea.width, keptArea.height);
      if (!shm) hasShm = false;
    }
    const char* data = nullptr;
    int stride = 0;
    XImage* owned = nullptr;
    if (hasShm) {
      if (!shm->read(*connection, r)) return false;
      data = shm->image->data;
      stride = r.width * 4;
    } else {
      ErrorTrap trap(*connection);
      owned = XGetImage(d(), connection->root(), r.x, r.y, static_cast<unsigned>(r.width),
                        static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
      if (trap.finish() != 0 || !owned || owned->bits_per_pixel != 32) {
        if (owned) XDestroyImage(owned);
        return false;
      }
      data = owned->data;
      stride = owned->bytes_per_line;
    }
    for (int y = 0; y < r.height; ++y) {
      const auto* src = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(stride) * y);
      auto* dst = reinterpret_cast<std::uint32_t*>(picture.picture().mutableRow(r.y - keptArea.y + y)) + (r.x - keptArea.x);
      copyOpaqueRow(src, dst, r.width);
    }
    if (owned) XDestroyImage(owned);
    return true;
  }

  // The part of the output that the source rectangle `r` (X coordinates)
  // reaches.
  PixelRect reach(const Rect& r, const PixelFrame& out) const {
    return picture.reach(Rect{r.x - keptArea.x, r.y - keptArea.y, r.width, r.height}, out);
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
  if (!XFixesQueryExtension(d, &impl->fixesEvent, &errorBase)) return nullptr;
  XFixesQueryVersion(d, &major, &minor);
  if (!XDamageQueryExtension(d, &impl->damageEvent, &errorBase)) return nullptr;
  XDamageQueryVersion(d, &major, &minor);
  impl->damage = XDamageCreate(d, connection->root(), XDamageReportNonEmpty);
  impl->parts = XFixesCreateRegion(d, nullptr, 0);
  impl->select();
  XSync(d, False);
  return std::unique_ptr<ScreenGrabber>(new ScreenGrabber(std::move(impl)));
}

ScreenGrabber::ScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenGrabber::~ScreenGrabber() = default;

bool ScreenGrabber::alive() const { return impl_->connection->probe(); }

int ScreenGrabber::fd() const { return impl_->connection->fd(); }

GrabberEvents ScreenGrabber::takeEvents() { return impl_->take(); }

bool ScreenGrabber::eventsWaiting() {
  if (!impl_->connection->alive()) return false;
  return XEventsQueued(impl_->d(), QueuedAfterReading) > 0;
}

std::vector<Monitor> ScreenGrabber::monitors() { return MonitorLayout::monitors(*impl_->connection, false); }

std::optional<Size> ScreenGrabber::framebuffer() { return MonitorLayout::framebuffer(*impl_->connection); }

bool ScreenGrabber::changed(const Rect& area, bool cursor) {
  Impl& s = *impl_;
  s.collect(cursor);
  if (!s.connection->alive()) return false;
  if (!s.keptValid || s.keptArea != area) return true;
  for (const Rect& r : s.damaged) {
    if (intersects(r, area)) return true;
  }
  DrawnCursor now = s.cursorFor(cursor);
  if (now == s.drawn) return false;
  return (now.shown && intersects(now.rect, area)) || (s.drawn.shown && intersects(s.drawn.rect, area));
}

bool ScreenGrabber::grab(const Rect& area, bool cursor, PixelFrame& out, ChangedRegion& changedRegion) {
  Impl& s = *impl_;
  changedRegion.setEverything();
  if (area.width < 1 || area.height < 1 || out.empty()) {
    s.picture.forget();
    return false;
  }
  s.collect(cursor);
  if (!s.connection->alive()) {
    s.picture.forget();
    return false;
  }
  const bool whole = !s.keptValid || s.keptArea != area;
  std::vector<Rect> reads = whole ? std::vector<Rect>{area} : mergedReads(s.damaged, area);
  s.damaged.clear();
  if (whole) {
    s.picture.resize(area.width, area.height);
    s.keptArea = area;
  }
  // Until every read is in, the kept picture is not one moment of the screen.
  s.keptValid = false;
  for (const Rect& r : reads) {
    if (!s.readInto(r)) {
      s.picture.forget();
      return false;
    }
  }
  s.keptValid = true;
  std::vector<PixelRect> written;
  for (const Rect& r : reads) written.push_back(Rect{r.x - area.x, r.y - area.y, r.width, r.height});
  std::optional<KeptPicture::Overlay> overlay;
  if (cursor && !s.cursor.pixels.empty()) {
    const Rect place = s.cursor.rect();
    overlay = KeptPicture::Overlay{Rect{place.x - area.x, place.y - area.y, place.width, place.height},
                                   [&s, area](PixelFrame& target, int x, int y) {
                                     drawCursor(s.cursor, area.x + x, area.y + y, target);
                                   }};
  }
  ChangedRegion region;
  if (!s.picture.handOut(Rect{0, 0, area.width, area.height}, written, out, region, overlay ? &*overlay : nullptr))
    return false;
  // The cursor where it was and where it is now.
  const DrawnCursor now = s.cursorFor(cursor);
  if (!region.isEverything() && now != s.drawn) {
    for (const DrawnCursor& c : {s.drawn, now}) {
      if (!c.shown) continue;
      if (auto place = clipped(c.rect, area)) region.add(s.reach(*place, out));
    }
  }
  s.drawn = now;
  changedRegion = std::move(region);
  return true;
}

}  // namespace mirava::x11
