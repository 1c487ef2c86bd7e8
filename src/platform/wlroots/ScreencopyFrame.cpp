/*
 * Folds one frame's protocol events into a small state machine and a clipped damage rectangle. A
 * buffer offer counts only while the frame is being described; the description closes with that
 * offer or with bufferDone(), depending on the version, and only a described frame can become
 * ready. Damage needs an accepted buffer, because the buffer's size is what it is clipped to.
 */
#include "platform/wlroots/ScreencopyFrame.h"

#include <algorithm>

namespace mirava::wlroots {

void ScreencopyFrame::buffer(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  if (state_ != State::describing) return;
  // The side limit is tested before width * 4, so that product cannot wrap in 32 bits (at most
  // 16384 * 4 = 65536).
  const bool usable = (format == kShmArgb8888 || format == kShmXrgb8888) && width > 0 && height > 0 &&
                      width <= kMaxFrameSide && height <= kMaxFrameSide && stride >= width * 4 &&
                      stride <= kMaxFrameSide * 8 && stride % 4 == 0 &&
                      std::uint64_t{stride} * height <= kMaxBufferBytes;
  // The first usable offer stays; later ones do not replace it.
  if (usable && !shm_)
    shm_ = ShmBufferSpec{format, static_cast<int>(width), static_cast<int>(height), static_cast<int>(stride)};
  // Below version 3 even an unusable offer ends the description, leaving shm() empty in a
  // described frame.
  if (version_ < 3) state_ = State::described;
}

void ScreencopyFrame::bufferDone() {
  if (state_ == State::describing) state_ = State::described;
}

void ScreencopyFrame::flags(std::uint32_t flags) { yInvert_ = (flags & 1u) != 0; }

void ScreencopyFrame::damage(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  if (!shm_ || state_ == State::ready || state_ == State::failed) return;
  const std::int64_t l = std::min<std::int64_t>(x, shm_->width), t = std::min<std::int64_t>(y, shm_->height);
  // Summed in 64 bits: x + width could wrap in 32 and turn a huge rectangle into a small one.
  const std::int64_t r = std::min<std::int64_t>(std::int64_t{x} + width, shm_->width);
  const std::int64_t b = std::min<std::int64_t>(std::int64_t{y} + height, shm_->height);
  if (r <= l || b <= t) return;
  if (!damaged_) {
    left_ = l, top_ = t, right_ = r, bottom_ = b;
  } else {
    left_ = std::min(left_, l), top_ = std::min(top_, t), right_ = std::max(right_, r), bottom_ = std::max(bottom_, b);
  }
  damaged_ = true;
}

void ScreencopyFrame::ready() {
  if (state_ == State::described) state_ = State::ready;
}

void ScreencopyFrame::failed() {
  if (state_ != State::ready) state_ = State::failed;
}

std::optional<PixelRect> ScreencopyFrame::damageBox() const {
  if (!damaged_ || !shm_) return std::nullopt;
  PixelRect box{static_cast<int>(left_), static_cast<int>(top_), static_cast<int>(right_ - left_),
                static_cast<int>(bottom_ - top_)};
  // In a frame 1080 high, a box at y 100 and 50 high lands at 1080 - 100 - 50 = 930.
  if (yInvert_) box.y = shm_->height - box.y - box.height;
  return box;
}

}  // namespace mirava::wlroots
