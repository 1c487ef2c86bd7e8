/*
 * Forces rows opaque, gathers the changed rectangles of a picture and recycles frame bytes. A
 * pooled frame leaves through take() and comes back through the deleter of its shared pointer,
 * which runs when the last copy goes. The free list and the count in use sit in a block that pool
 * and deleter both reach, under its mutex. ChangedRegion takes no lock.
 */
#include "platform/PixelFrame.h"

#include <algorithm>
#include <atomic>

namespace mirava {

// Blocks of eight with no aliasing let the compiler use vector instructions
// at -O2.
void copyOpaqueRow(const std::uint32_t* __restrict src, std::uint32_t* __restrict dst, int count) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    for (int k = 0; k < 8; ++k) dst[i + k] = src[i + k] | 0xFF000000u;
  }
  for (; i < count; ++i) dst[i] = src[i] | 0xFF000000u;
}

namespace {

// Rows are kept 4-byte pixels wide with no padding: stride = 4 * width.
std::size_t byteCount(int width, int height) {
  // Widening comes before the products: 40000 x 20000 pixels need 3,200,000,000 bytes, more than a
  // 32-bit int holds.
  return static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height);
}

}  // namespace

PixelFrame PixelFrame::allocate(int width, int height) {
  if (width < 1 || height < 1) return {};
  return PixelFrame(width, height, width * 4,
                    std::make_shared<std::vector<std::uint8_t>>(byteCount(width, height)));
}

namespace {

PixelRect bounding(const PixelRect& a, const PixelRect& b) {
  const int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return PixelRect{x, y, std::max(a.maxX(), b.maxX()) - x, std::max(a.maxY(), b.maxY()) - y};
}

std::int64_t areaOf(const PixelRect& r) { return static_cast<std::int64_t>(r.width) * r.height; }

}  // namespace

void ChangedRegion::add(const PixelRect& rect) {
  if (everything_ || rect.isEmpty()) return;
  // The first match ends the scan, so further rectangles that the new one swallows may stay; they
  // only overlap it, and covers() stays right.
  for (PixelRect& r : rects_) {
    // Already inside one, or swallowing it whole.
    if (rect.x >= r.x && rect.y >= r.y && rect.maxX() <= r.maxX() && rect.maxY() <= r.maxY()) return;
    if (r.x >= rect.x && r.y >= rect.y && r.maxX() <= rect.maxX() && r.maxY() <= rect.maxY()) {
      r = rect;
      return;
    }
  }
  if (rects_.size() < kMaxRects) {
    rects_.push_back(rect);
    return;
  }
  // Growing a rectangle never loses a pixel, so the cap costs precision only.
  std::size_t best = 0;
  // Growth cannot be negative, since the bounding box contains the old rectangle, so -1 can mean
  // that none is picked yet. Joining 10x10 at (0, 0) with 10x10 at (10, 0) grows it by 200 - 100 =
  // 100.
  std::int64_t bestGrowth = -1;
  for (std::size_t i = 0; i < rects_.size(); ++i) {
    const std::int64_t growth = areaOf(bounding(rects_[i], rect)) - areaOf(rects_[i]);
    if (bestGrowth < 0 || growth < bestGrowth) {
      bestGrowth = growth;
      best = i;
    }
  }
  rects_[best] = bounding(rects_[best], rect);
}

void ChangedRegion::add(const ChangedRegion& other) {
  if (other.everything_) return setEverything();
  for (const PixelRect& r : other.rects_) add(r);
}

void ChangedRegion::setEverything() {
  everything_ = true;
  rects_.clear();
}

void ChangedRegion::setNothing() {
  everything_ = false;
  rects_.clear();
}

bool ChangedRegion::covers(int x, int y) const {
  if (everything_) return true;
  for (const PixelRect& r : rects_) {
    if (r.contains(x, y)) return true;
  }
  return false;
}

bool ChangedRegion::intersects(const PixelRect& rect) const {
  // The overlap test alone would accept a zero-width rectangle lying inside another, so empty ones
  // are turned away first.
  if (rect.isEmpty()) return false;
  if (everything_) return true;
  for (const PixelRect& r : rects_) {
    if (r.intersects(rect)) return true;
  }
  return false;
}

ChangedRegion ChangedRegion::clipped(int width, int height) const {
  if (everything_) return *this;
  ChangedRegion out = nothing();
  for (const PixelRect& r : rects_) {
    const int x = std::max(r.x, 0), y = std::max(r.y, 0);
    // A rectangle wholly outside gets a side of zero or less, and add() drops it: x = 12 in a
    // width of 10 gives 10 - 12 = -2.
    out.add(PixelRect{x, y, std::min(r.maxX(), width) - x, std::min(r.maxY(), height) - y});
  }
  return out;
}

PixelFramePool::PixelFramePool(int width, int height, std::size_t capacity)
    : width_(width), height_(height), capacity_(capacity), shared_(std::make_shared<Shared>()) {}

std::optional<PixelFrame> PixelFramePool::take() {
  if (width_ < 1 || height_ < 1) return std::nullopt;
  Buffer buffer;
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->inUse >= capacity_) return std::nullopt;
    ++shared_->inUse;
    if (!shared_->free.empty()) {
      // A reused buffer keeps its id and its old pixels; nothing clears them here.
      buffer = std::move(shared_->free.back());
      shared_->free.pop_back();
    }
  }
  // Allocating happens outside the lock, so other threads need not wait for it. Ids start at 1,
  // which leaves 0 to frames without a pool.
  if (!buffer.bytes) {
    static std::atomic<std::uint64_t> lastID{0};
    buffer.bytes = std::make_unique<std::vector<std::uint8_t>>(byteCount(width_, height_));
    buffer.id = ++lastID;
  }
  // The last copy of the frame gives the bytes back, or frees them once the
  // pool itself is gone.
  std::weak_ptr<Shared> home = shared_;
  const std::uint64_t id = buffer.id;
  std::shared_ptr<std::vector<std::uint8_t>> shared(buffer.bytes.release(), [home, id](std::vector<std::uint8_t>* b) {
    std::unique_ptr<std::vector<std::uint8_t>> owned(b);
    if (auto pool = home.lock()) {
      std::lock_guard<std::mutex> guard(pool->lock);
      // Count and buffer change under one lock, so take() never sees a freed slot without its
      // buffer, and the pool never makes more than capacity_ buffers.
      --pool->inUse;
      pool->free.push_back(Buffer{std::move(owned), id});
    }
  });
  return PixelFrame(width_, height_, width_ * 4, std::move(shared), id);
}

std::size_t PixelFramePool::inUse() const {
  std::lock_guard<std::mutex> guard(shared_->lock);
  return shared_->inUse;
}

std::ostream& operator<<(std::ostream& out, const PixelRect& r) {
  return out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

}  // namespace mirava
