#pragma once
// A picture the window shows (the QR codes): a shared, immutable bitmap of
// 32-bit ARGB pixels, row by row. Cheap to copy. Two images compare equal when
// both are present or both are absent, whatever they show: the window state
// that holds them changes its address or link text whenever the picture does.

#include <cstdint>
#include <memory>
#include <vector>

namespace mirava {

struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;  // width × height pixels, 0xAARRGGBB
};

class Image {
 public:
  Image() = default;
  explicit Image(std::shared_ptr<const Bitmap> bitmap) : bitmap_(std::move(bitmap)) {}

  explicit operator bool() const { return bitmap_ != nullptr; }
  const Bitmap* bitmap() const { return bitmap_.get(); }

  bool operator==(const Image& other) const { return (bitmap_ != nullptr) == (other.bitmap_ != nullptr); }

 private:
  std::shared_ptr<const Bitmap> bitmap_;
};

}  // namespace mirava
