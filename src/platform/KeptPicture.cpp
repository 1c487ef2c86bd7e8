#include "platform/KeptPicture.h"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>

namespace mirava {

namespace {

using Rows = std::pair<int, int>;

// Rows of BGRA pixels, not owned: a part of a picture.
struct View {
  const std::uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
  const std::uint8_t* row(int y) const { return data + static_cast<std::size_t>(stride) * y; }
};

View viewOf(const PixelFrame& frame, const PixelRect& area) {
  return View{frame.row(area.y) + static_cast<std::size_t>(area.x) * 4, frame.stride(), area.width, area.height};
}

std::optional<PixelRect> clipped(const PixelRect& r, const PixelRect& area) {
  int x = std::max(r.x, area.x), y = std::max(r.y, area.y);
  int right = std::min(r.maxX(), area.maxX()), bottom = std::min(r.maxY(), area.maxY());
  if (right <= x || bottom <= y) return std::nullopt;
  return PixelRect{x, y, right - x, bottom - y};
}

void copyRows(const View& from, int x, int y, int width, int height, PixelFrame& to, int toX, int toY) {
  for (int row = 0; row < height; ++row) {
    std::memcpy(to.mutableRow(toY + row) + static_cast<std::size_t>(toX) * 4,
                from.row(y + row) + static_cast<std::size_t>(x) * 4, static_cast<std::size_t>(width) * 4);
  }
}

// Rows [top, bottom) of `from` (of to's size) into `to`.
void copyBand(const View& from, PixelFrame& to, int top, int bottom) {
  if (bottom <= top) return;
  if (from.stride == to.stride() && from.width * 4 == to.stride()) {
    std::memcpy(to.mutableRow(top), from.row(top), static_cast<std::size_t>(bottom - top) * to.stride());
  } else {
    copyRows(from, 0, top, to.width(), bottom - top, to, 0, top);
  }
}

// Copies whole rows from `from` to `to` (of one size), band by band.
void copyBands(const View& from, PixelFrame& to, std::vector<Rows> bands) {
  std::sort(bands.begin(), bands.end());
  int top = 0, bottom = 0;
  for (Rows band : bands) {
    band.first = std::clamp(band.first, 0, to.height());
    band.second = std::clamp(band.second, band.first, to.height());
    if (band.first > bottom) {
      copyBand(from, to, top, bottom);
      top = band.first;
    }
    bottom = std::max(bottom, band.second);
  }
  copyBand(from, to, top, bottom);
}

// Columns of a scaled output are scaled in steps of this many from a multiple
// of it: libyuv then runs the same row functions on them as on a scale of the
// whole picture, so they come out exactly as they would there.
constexpr int kScaleColumns = 16;

// The part of a picture scaled from `sourceWidth` x `sourceHeight` to
// `width` x `height` that depends on the source rectangle `r` (in the
// source's pixels), with room for the filter's reach and its columns widened
// to whole steps.
PixelRect scaledReach(const PixelRect& r, int sourceWidth, int sourceHeight, int width, int height) {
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
bool scalePart(const View& from, PixelFrame& to, const PixelRect& part) {
  if (part.isEmpty()) return true;
  // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
  return libyuv::ARGBScaleClip(from.data, from.stride, from.width, from.height, to.mutableData(), to.stride(),
                               to.width(), to.height(), part.x, part.y, part.width, part.height,
                               libyuv::kFilterBox) == 0;
}

}  // namespace

// Which rows of the frames handed out are behind the picture they were copied
// from, so that a pool buffer that comes back is brought up to date only where
// the picture changed since, and where it showed an overlay.
class KeptPicture::HandedFrames {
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
      std::vector<Rows> rows{f.overlay};
      for (const auto& [generation, changed] : changes_) {
        if (generation > f.generation) rows.insert(rows.end(), changed.begin(), changed.end());
      }
      return rows;
    }
    return std::nullopt;
  }
  // `out` now holds the picture, with an overlay drawn in `overlay`.
  void handedOut(const PixelFrame& out, Rows overlay) {
    if (out.bufferID() == 0) return;
    Frame entry{out.bufferID(), out.width(), out.height(), generation_, overlay};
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
    Rows overlay;
  };
  std::uint64_t generation_ = 0;
  std::deque<std::pair<std::uint64_t, std::vector<Rows>>> changes_;
  std::vector<Frame> frames_;
};

KeptPicture::KeptPicture() : handed_(std::make_unique<HandedFrames>()) {}
KeptPicture::~KeptPicture() = default;

void KeptPicture::resize(int width, int height) {
  if (picture_.width() != width || picture_.height() != height) picture_ = PixelFrame::allocate(width, height);
  whole_ = true;
}

void KeptPicture::forget() {
  whole_ = true;
  known_ = false;
  scaledValid_ = false;
  handed_->forget();
}

PixelRect KeptPicture::reach(const PixelRect& r, const PixelFrame& out) const {
  const PixelRect relative{r.x - area_.x, r.y - area_.y, r.width, r.height};
  if (out.width() == area_.width && out.height() == area_.height) return relative;
  return scaledReach(relative, area_.width, area_.height, out.width(), out.height());
}

bool KeptPicture::updateScaled(const std::vector<PixelRect>& reads, bool whole, const PixelFrame& out,
                               std::vector<Rows>& rows) {
  if (!scaledValid_ || scaled_.width() != out.width() || scaled_.height() != out.height()) {
    if (scaled_.width() != out.width() || scaled_.height() != out.height())
      scaled_ = PixelFrame::allocate(out.width(), out.height());
    whole = true;
  }
  scaledValid_ = false;
  const View source = viewOf(picture_, area_);
  if (whole) {
    if (!scalePart(source, scaled_, PixelRect{0, 0, scaled_.width(), scaled_.height()})) return false;
    rows.assign(1, Rows{0, scaled_.height()});
  } else {
    for (const PixelRect& r : reads) {
      const PixelRect part = reach(r, scaled_);
      if (!scalePart(source, scaled_, part)) return false;
      rows.push_back(Rows{part.y, part.maxY()});
    }
  }
  scaledValid_ = true;
  return true;
}

// The overlay over a scaled output: drawn onto the picture for as long as its
// band is scaled, then that spot is put back.
bool KeptPicture::drawScaledOverlay(const Overlay& overlay, PixelFrame& out, Rows& rows) {
  auto place = clipped(overlay.rect, area_);
  if (!place) return true;
  PixelFrame under = PixelFrame::allocate(place->width, place->height);
  const View whole = viewOf(picture_, PixelRect{0, 0, picture_.width(), picture_.height()});
  copyRows(whole, place->x, place->y, place->width, place->height, under, 0, 0);
  overlay.draw(picture_, 0, 0);
  const PixelRect part = reach(*place, out);
  bool ok = scalePart(viewOf(picture_, area_), out, part);
  copyRows(viewOf(under, PixelRect{0, 0, under.width(), under.height()}), 0, 0, place->width, place->height, picture_,
           place->x, place->y);
  rows = Rows{part.y, part.maxY()};
  return ok;
}

bool KeptPicture::handOut(const PixelRect& area, const std::vector<PixelRect>& written, PixelFrame& out,
                          ChangedRegion& changed, const Overlay* overlay) {
  changed.setEverything();
  const bool known = known_;
  known_ = false;
  const PixelRect all{0, 0, picture_.width(), picture_.height()};
  if (out.empty() || area.isEmpty() || clipped(area, all) != area) {
    forget();
    return false;
  }
  const bool whole = whole_ || area != area_;
  whole_ = false;
  area_ = area;
  std::vector<PixelRect> reads;
  if (whole) {
    reads.push_back(area);
  } else {
    for (const PixelRect& r : written) {
      if (auto inside = clipped(r, area)) reads.push_back(*inside);
    }
  }
  const bool sized = handedWidth_ == out.width() && handedHeight_ == out.height();
  ChangedRegion region = ChangedRegion::nothing();
  if (!known || whole || !sized) {
    region.setEverything();
  } else {
    for (const PixelRect& r : reads) region.add(reach(r, out));
  }
  if (whole || !sized) handed_->forget();
  handedWidth_ = out.width();
  handedHeight_ = out.height();
  const bool scaled = out.width() != area.width || out.height() != area.height;
  std::vector<Rows> rows;
  if (scaled) {
    if (!updateScaled(reads, whole, out, rows)) {
      forget();
      return false;
    }
  } else {
    for (const PixelRect& r : reads) rows.push_back(Rows{r.y - area.y, r.maxY() - area.y});
  }
  handed_->changed(std::move(rows));
  // A frame back from the pool is rewritten only where it is behind.
  const View source = scaled ? viewOf(scaled_, PixelRect{0, 0, scaled_.width(), scaled_.height()}) : viewOf(picture_, area);
  if (auto behind = handed_->behind(out)) {
    copyBands(source, out, std::move(*behind));
  } else {
    copyBand(source, out, 0, out.height());
  }
  Rows overlayRows{0, 0};
  if (overlay && scaled) {
    if (!drawScaledOverlay(*overlay, out, overlayRows)) {
      forget();
      return false;
    }
  } else if (overlay) {
    overlay->draw(out, area.x, area.y);
    if (auto place = clipped(overlay->rect, area)) overlayRows = Rows{place->y - area.y, place->maxY() - area.y};
  }
  handed_->handedOut(out, overlayRows);
  known_ = true;
  changed = std::move(region);
  return true;
}

}  // namespace mirava
