#pragma once
// One wlr-screencopy frame's events as values: the shared-memory buffers the
// compositor offers (only 32-bit BGRA-in-memory formats, within size limits,
// taken), its flags, the damage it tells and how it ended. The events are
// outside input: a buffer that does not fit its limits is not offered, and
// damage is clipped to the frame. Plain value; one thread at a time.

#include <cstdint>
#include <optional>

#include "platform/PixelFrame.h"

namespace mirava::wlroots {

// wl_shm formats whose bytes are B, G, R, A/X in memory.
constexpr std::uint32_t kShmArgb8888 = 0;
constexpr std::uint32_t kShmXrgb8888 = 1;
constexpr std::uint32_t kMaxFrameSide = 16384;
// A wl_shm pool's size is a signed 32-bit number.
constexpr std::uint64_t kMaxBufferBytes = 0x7FFFFFFF;

struct ShmBufferSpec {
  std::uint32_t format = kShmXrgb8888;
  int width = 0;
  int height = 0;
  int stride = 0;
  // XRGB: the fourth byte is padding, read as opaque.
  bool opaque() const { return format == kShmXrgb8888; }
  std::size_t bytes() const { return static_cast<std::size_t>(stride) * static_cast<std::size_t>(height); }
  bool operator==(const ShmBufferSpec&) const = default;
};

class ScreencopyFrame {
 public:
  enum class State { describing, described, ready, failed };

  // `version` of the manager: below 3 no buffer_done comes, the first buffer
  // event describes the frame.
  explicit ScreencopyFrame(std::uint32_t version) : version_(version) {}

  void buffer(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t stride);
  void bufferDone();
  void flags(std::uint32_t flags);
  void damage(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
  void ready();
  void failed();

  State state() const { return state_; }
  // The buffer to copy into; empty when the compositor offered none usable.
  const std::optional<ShmBufferSpec>& shm() const { return shm_; }
  bool yInverted() const { return yInvert_; }
  // The bounding box of the damage told, clipped to the frame and in the
  // picture's rows (turned where the frame is y-inverted); empty when none.
  std::optional<PixelRect> damageBox() const;

 private:
  std::uint32_t version_;
  State state_ = State::describing;
  std::optional<ShmBufferSpec> shm_;
  bool yInvert_ = false;
  bool damaged_ = false;
  std::int64_t left_ = 0, top_ = 0, right_ = 0, bottom_ = 0;
};

}  // namespace mirava::wlroots
