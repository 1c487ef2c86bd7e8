#include "platform/PixelFrame.h"

#include <atomic>

namespace mirava {

namespace {

// Rows are kept 4-byte pixels wide with no padding: stride = 4 * width.
std::size_t byteCount(int width, int height) {
  return static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height);
}

}  // namespace

PixelFrame PixelFrame::allocate(int width, int height) {
  if (width < 1 || height < 1) return {};
  return PixelFrame(width, height, width * 4,
                    std::make_shared<std::vector<std::uint8_t>>(byteCount(width, height)));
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
      buffer = std::move(shared_->free.back());
      shared_->free.pop_back();
    }
  }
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

}  // namespace mirava
