#include "platform/x11/ScreenGrabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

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

// Rows of 32-bit pixels with the pad byte of a 24-bit visual made opaque
// alpha. Blocks of eight with no aliasing let the compiler use vector
// instructions at -O2.
void copyOpaque(const std::uint32_t* __restrict src, std::uint32_t* __restrict dst, int count) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    for (int k = 0; k < 8; ++k) dst[i + k] = src[i + k] | 0xFF000000u;
  }
  for (; i < count; ++i) dst[i] = src[i] | 0xFF000000u;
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

void copyRows(const PixelFrame& from, int x, int y, int width, int height, PixelFrame& to, int toX, int toY) {
  for (int row = 0; row < height; ++row) {
    std::memcpy(to.mutableRow(toY + row) + toX * 4, from.row(y + row) + x * 4, static_cast<std::size_t>(width) * 4);
  }
}

void copyWhole(const PixelFrame& from, PixelFrame& to) {
  if (from.stride() == to.stride()) {
    std::memcpy(to.mutableData(), from.data(), from.byteSize());
  } else {
    copyRows(from, 0, 0, from.width(), from.height(), to, 0, 0);
  }
}

// Columns of a scaled output are scaled in steps of this many from a multiple
// of it: libyuv then runs the same row functions on them as on a scale of the
// whole picture, so they come out exactly as they would there.
constexpr int kScaleColumns = 16;

// The part of a picture scaled from `sourceWidth` x `sourceHeight` to
// `width` x `height` that depends on the source rectangle `r` (in the
// source's pixels), with room for the filter's reach and its columns widened
// to whole steps.
PixelRect scaledReach(const Rect& r, int sourceWidth, int sourceHeight, int width, int height) {
  auto span = [](int from, int to, int source, int size, int step) {
    const double factor = static_cast<double>(size) / source;
    const int margin = 2 + static_cast<int>(std::ceil(factor));
    int first = static_cast<int>(std::floor(from * factor)) - margin;
    int last = static_cast<int>(std::ceil(to * factor)) + margin;
    first = std::clamp(first, 0, size) / step * step;
    last = std::clamp((std::clamp(last, 0, size) + step - 1) / step * step, first, size);
    return std::pair<int, int>{first, last};
  };
  const auto [left, right] = span(r.x, r.maxX(), sourceWidth, width, kScaleColumns);
  const auto [top, bottom] = span(r.y, r.maxY(), sourceHeight, height, 1);
  return PixelRect{left, top, right - left, bottom - top};
}

// `part` of `to` scaled from the whole of `from`, exactly as in a scale of
// the whole picture when its columns come from scaledReach().
bool scalePart(const PixelFrame& from, PixelFrame& to, const PixelRect& part) {
  if (part.isEmpty()) return true;
  // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
  return libyuv::ARGBScaleClip(from.data(), from.stride(), from.width(), from.height(), to.mutableData(), to.stride(),
                               to.width(), to.height(), part.x, part.y, part.width, part.height,
                               libyuv::kFilterBox) == 0;
}

// Rows [first, second) of a picture.
using Rows = std::pair<int, int>;

// Copies whole rows from `from` to `to` (of one size), band by band.
void copyBands(const PixelFrame& from, PixelFrame& to, std::vector<Rows> bands) {
  std::sort(bands.begin(), bands.end());
  int top = 0, bottom = 0;
  auto flush = [&] {
    if (bottom > top) {
      std::memcpy(to.mutableRow(top), from.row(top), static_cast<std::size_t>(bottom - top) * to.stride());
    }
  };
  for (Rows band : bands) {
    band.first = std::clamp(band.first, 0, to.height());
    band.second = std::clamp(band.second, band.first, to.height());
    if (band.first > bottom) {
      flush();
      top = band.first;
    }
    bottom = std::max(bottom, band.second);
  }
  flush();
}

// Which rows of the frames handed out are behind the picture they were copied
// from, so that a pool buffer that comes back is brought up to date only where
// the picture changed since, and where it showed the cursor.
class HandedFrames {
 public:
  // Every earlier frame is behind everywhere (a new area or output size).
  void forget() {
    changes_.clear();
    frames_.clear();
  }
  // The picture changed in these rows.
  void changed(std::vector<Rows> rows) {
    ++generation_;
    changes_.emplace_back(generation_, std::move(rows));
    if (changes_.size() > kKept) changes_.pop_front();
  }
  // The rows in which `out` differs from the picture; empty: all of them.
  std::optional<std::vector<Rows>> behind(const PixelFrame& out) const {
    if (out.bufferID() == 0) return std::nullopt;
    for (const Frame& f : frames_) {
      if (f.id != out.bufferID()) continue;
      if (f.width != out.width() || f.height != out.height()) return std::nullopt;
      if (changes_.empty() || changes_.front().first > f.generation + 1) return std::nullopt;
      std::vector<Rows> rows{f.cursor};
      for (const auto& [generation, changed] : changes_) {
        if (generation > f.generation) rows.insert(rows.end(), changed.begin(), changed.end());
      }
      return rows;
    }
    return std::nullopt;
  }
  // `out` now holds the picture, with the cursor drawn in `cursor`.
  void handedOut(const PixelFrame& out, Rows cursor) {
    if (out.bufferID() == 0) return;
    Frame entry{out.bufferID(), out.width(), out.height(), generation_, cursor};
    for (Frame& f : frames_) {
      if (f.id == entry.id) {
        f = entry;
        return;
      }
    }
    frames_.push_back(entry);
    if (frames_.size() > kKept) frames_.erase(frames_.begin());
  }

 private:
  static constexpr std::size_t kKept = 16;
  struct Frame {
    std::uint64_t id = 0;
    int width = 0, height = 0;
    std::uint64_t generation = 0;
    Rows cursor;
  };
  std::uint64_t generation_ = 0;
  std::deque<std::pair<std::uint64_t, std::vector<Rows>>> changes_;
  std::vector<Frame> frames_;
};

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

  // The last picture of keptArea at its own size, without the cursor; and,
  // when the output is scaled, the same scaled to the output size.
  PixelFrame kept;
  Rect keptArea;
  bool keptValid = false;
  PixelFrame scaled;
  bool scaledValid = false;
  HandedFrames handed;
  Size handedSize;

  Cursor cursor;
  DrawnCursor drawn;
  // The last grab succeeded: the next picture's changed region is counted
  // from what it handed out.
  bool handedValid = false;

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
      auto* dst = reinterpret_cast<std::uint32_t*>(kept.mutableRow(r.y - keptArea.y + y)) + (r.x - keptArea.x);
      copyOpaque(src, dst, r.width);
    }
    if (owned) XDestroyImage(owned);
    return true;
  }

  // The part of the output that the source rectangle `r` (X coordinates)
  // reaches.
  PixelRect reach(const Rect& r, const PixelFrame& out) const {
    const Rect relative{r.x - keptArea.x, r.y - keptArea.y, r.width, r.height};
    if (out.width() == keptArea.width && out.height() == keptArea.height) {
      return PixelRect{relative.x, relative.y, relative.width, relative.height};
    }
    return scaledReach(relative, keptArea.width, keptArea.height, out.width(), out.height());
  }

  // The kept scaled picture brought up to date where the reads reach; adds
  // those rows to `changed`.
  bool updateScaled(const std::vector<Rect>& reads, bool whole, const PixelFrame& out, std::vector<Rows>& changed) {
    if (!scaledValid || scaled.width() != out.width() || scaled.height() != out.height()) {
      scaled = PixelFrame::allocate(out.width(), out.height());
      whole = true;
    }
    scaledValid = false;
    if (whole) {
      if (!scalePart(kept, scaled, PixelRect{0, 0, scaled.width(), scaled.height()})) return false;
      changed.assign(1, Rows{0, scaled.height()});
    } else {
      for (const Rect& r : reads) {
        const PixelRect part = reach(r, scaled);
        if (!scalePart(kept, scaled, part)) return false;
        changed.push_back(Rows{part.y, part.maxY()});
      }
    }
    scaledValid = true;
    return true;
  }

  // The cursor over a scaled output: drawn onto the kept picture for as long
  // as its band is scaled, then that spot is put back.
  bool drawScaledCursor(PixelFrame& out, Rows& rowsDrawn) {
    auto place = clipped(cursor.rect(), keptArea);
    if (!place) return true;
    const int x = place->x - keptArea.x, y = place->y - keptArea.y;
    PixelFrame under = PixelFrame::allocate(place->width, place->height);
    copyRows(kept, x, y, place->width, place->height, under, 0, 0);
    drawCursor(cursor, keptArea.x, keptArea.y, kept);
    const PixelRect part = reach(*place, out);
    bool ok = scalePart(kept, out, part);
    copyRows(under, 0, 0, place->width, place->height, kept, x, y);
    rowsDrawn = Rows{part.y, part.maxY()};
    return ok;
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
  const bool known = s.handedValid;
  s.handedValid = false;
  if (area.width < 1 || area.height < 1 || out.empty()) return false;
  s.collect(cursor);
  if (!s.connection->alive()) return false;
  const bool whole = !s.keptValid || s.keptArea != area;
  std::vector<Rect> reads = whole ? std::vector<Rect>{area} : mergedReads(s.damaged, area);
  s.damaged.clear();
  if (whole) {
    if (s.kept.width() != area.width || s.kept.height() != area.height)
      s.kept = PixelFrame::allocate(area.width, area.height);
    s.keptArea = area;
    s.scaledValid = false;
  }
  // Until every read is in, the kept picture is not one moment of the screen.
  s.keptValid = false;
  for (const Rect& r : reads) {
    if (!s.readInto(r)) return false;
  }
  s.keptValid = true;
  const bool showCursor = cursor && !s.cursor.pixels.empty();
  const bool scaled = out.width() != area.width || out.height() != area.height;
  // What the reads reach, and the cursor where it was and where it is now.
  ChangedRegion region = ChangedRegion::nothing();
  if (!known || whole || s.handedSize != Size{out.width(), out.height()}) {
    region.setEverything();
  } else {
    for (const Rect& r : reads) region.add(s.reach(r, out));
    const DrawnCursor now = s.cursorFor(cursor);
    if (now != s.drawn) {
      for (const DrawnCursor& c : {s.drawn, now}) {
        if (!c.shown) continue;
        if (auto place = clipped(c.rect, area)) region.add(s.reach(*place, out));
      }
    }
  }
  if (whole || s.handedSize != Size{out.width(), out.height()}) s.handed.forget();
  s.handedSize = Size{out.width(), out.height()};
  std::vector<Rows> changed;
  if (scaled) {
    if (!s.updateScaled(reads, whole, out, changed)) {
      s.scaledValid = false;
      s.handed.forget();
      return false;
    }
  } else {
    for (const Rect& r : reads) changed.push_back(Rows{r.y - area.y, r.maxY() - area.y});
  }
  s.handed.changed(std::move(changed));
  // A frame back from the pool is rewritten only where it is behind.
  const PixelFrame& source = scaled ? s.scaled : s.kept;
  if (auto behind = s.handed.behind(out)) {
    copyBands(source, out, std::move(*behind));
  } else {
    copyWhole(source, out);
  }
  Rows cursorRows{0, 0};
  if (showCursor && scaled) {
    if (!s.drawScaledCursor(out, cursorRows)) {
      s.handed.forget();
      return false;
    }
  } else if (showCursor) {
    drawCursor(s.cursor, area.x, area.y, out);
    if (auto place = clipped(s.cursor.rect(), area)) cursorRows = Rows{place->y - area.y, place->maxY() - area.y};
  }
  s.handed.handedOut(out, cursorRows);
  s.drawn = s.cursorFor(cursor);
  s.handedValid = true;
  changedRegion = std::move(region);
  return true;
}

}  // namespace mirava::x11
