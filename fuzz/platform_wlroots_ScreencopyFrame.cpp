// A screencopy frame's events as a compositor may send them, in any order
// and with any values: each 17 bytes are one event (a kind and four 32-bit
// arguments). The buffer taken always fits its limits (a pool's size is a
// signed 32-bit number) and the damage box always lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/wlroots/ScreencopyFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirava::wlroots;
  if (size < 1) return 0;
  ScreencopyFrame frame(1 + data[0] % 3);
  for (std::size_t at = 1; at + 17 <= size; at += 17) {
    std::uint32_t a[4];
    std::memcpy(a, data + at + 1, sizeof a);
    switch (data[at] % 6) {
      case 0: frame.buffer(a[0], a[1], a[2], a[3]); break;
      case 1: frame.bufferDone(); break;
      case 2: frame.flags(a[0]); break;
      case 3: frame.damage(a[0], a[1], a[2], a[3]); break;
      case 4: frame.ready(); break;
      default: frame.failed(); break;
    }
    if (const auto& shm = frame.shm()) {
      if (shm->width <= 0 || shm->height <= 0 || shm->width > int(kMaxFrameSide) || shm->height > int(kMaxFrameSide) ||
          shm->stride < shm->width * 4 || shm->bytes() > kMaxBufferBytes)
        __builtin_trap();
      if (auto box = frame.damageBox())
        if (box->isEmpty() || box->x < 0 || box->y < 0 || box->maxX() > shm->width || box->maxY() > shm->height)
          __builtin_trap();
    } else if (frame.damageBox()) {
      __builtin_trap();
    }
  }
  return 0;
}
