#pragma once
// A BGRA picture (bytes B, G, R, A per pixel): width x height pixels with
// `stride` bytes per row. Copies share the bytes; the bytes go back to their
// PixelFramePool (or are freed) when the last copy is gone. A frame is written
// by its producer before it is handed on and only read afterwards, so sharing
// it between threads needs no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

namespace mirava {

class PixelFrame {
 public:
  PixelFrame() = default;
  // A frame of its own (not pooled); empty when a side is below 1.
  static PixelFrame allocate(int width, int height);

  bool empty() const { return !bytes_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return stride_; }
  std::size_t byteSize() const { return static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_); }
  const std::uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
  std::uint8_t* mutableData() { return bytes_ ? bytes_->data() : nullptr; }
  const std::uint8_t* row(int y) const { return data() + static_cast<std::size_t>(stride_) * y; }
  std::uint8_t* mutableRow(int y) { return mutableData() + static_cast<std::size_t>(stride_) * y; }
  // True when both share the same bytes.
  bool sharesBytesWith(const PixelFrame& other) const { return bytes_ && bytes_ == other.bytes_; }
  // The pool buffer the bytes are, unique in the process and the same each
  // time a pool hands that buffer out again; 0 for frames of their own. A
  // producer may use it to rewrite only what changed since it last wrote them.
  std::uint64_t bufferID() const { return bufferID_; }

 private:
  friend class PixelFramePool;
  PixelFrame(int width, int height, int stride, std::shared_ptr<std::vector<std::uint8_t>> bytes,
             std::uint64_t bufferID = 0)
      : width_(width), height_(height), stride_(stride), bytes_(std::move(bytes)), bufferID_(bufferID) {}

  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  std::shared_ptr<std::vector<std::uint8_t>> bytes_;
  std::uint64_t bufferID_ = 0;
};

// Copies `count` 32-bit pixels whose fourth byte is padding (X's 24-bit
// visuals, BGRx), making it opaque alpha.
void copyOpaqueRow(const std::uint32_t* __restrict src, std::uint32_t* __restrict dst, int count);

// A rectangle in pixels: of a picture, or of the X screen.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  int maxX() const { return x + width; }
  int maxY() const { return y + height; }
  bool isEmpty() const { return width <= 0 || height <= 0; }
  bool contains(int px, int py) const { return px >= x && px < maxX() && py >= y && py < maxY(); }
  bool intersects(const PixelRect& other) const {
    return x < other.maxX() && other.x < maxX() && y < other.maxY() && other.y < maxY();
  }
  bool operator==(const PixelRect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PixelRect& rect);

// Where a picture may differ from the picture before it: a few rectangles, or
// everything (the safe answer whenever nothing better is known, and the
// default). Nothing at all when no rectangle was added to an empty region.
class ChangedRegion {
 public:
  // Rectangles kept at most; beyond that a new one is merged into the
  // rectangle whose bounding box grows least.
  static constexpr std::size_t kMaxRects = 32;

  static ChangedRegion everything() { return ChangedRegion(true); }
  static ChangedRegion nothing() { return ChangedRegion(false); }
  ChangedRegion() = default;

  bool isEverything() const { return everything_; }
  // True when no pixel changed.
  bool isNothing() const { return !everything_ && rects_.empty(); }
  // Empty when everything changed.
  const std::vector<PixelRect>& rects() const { return rects_; }

  void add(const PixelRect& rect);
  void add(const ChangedRegion& other);
  void setEverything();
  void setNothing();
  // Whether the pixel may have changed.
  bool covers(int x, int y) const;
  bool intersects(const PixelRect& rect) const;
  // The region of a picture of width x height, every rectangle clipped to it.
  ChangedRegion clipped(int width, int height) const;

  bool operator==(const ChangedRegion&) const = default;

 private:
  explicit ChangedRegion(bool everything) : everything_(everything) {}
  bool everything_ = true;
  std::vector<PixelRect> rects_;
};

// Hands out at most `capacity` frames of one size at a time and reuses their
// bytes. take() may be called from any thread; frames may outlive the pool.
class PixelFramePool {
 public:
  PixelFramePool(int width, int height, std::size_t capacity);
  PixelFramePool(const PixelFramePool&) = delete;
  PixelFramePool& operator=(const PixelFramePool&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t capacity() const { return capacity_; }
  // Empty when `capacity` frames are still held elsewhere, or the size is not
  // positive.
  std::optional<PixelFrame> take();
  // Frames handed out and not yet returned.
  std::size_t inUse() const;

 private:
  struct Buffer {
    std::unique_ptr<std::vector<std::uint8_t>> bytes;
    std::uint64_t id = 0;
  };
  struct Shared {
    std::mutex lock;
    std::vector<Buffer> free;
    std::size_t inUse = 0;
  };
  int width_;
  int height_;
  std::size_t capacity_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace mirava
