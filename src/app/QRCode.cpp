/*
 * Encodes the text with libqrencode and paints every dark module as a square block of an ARGB
 * bitmap.
 */
#include "app/QRCode.h"

#include <qrencode.h>

#include <memory>

namespace mirava {

Image makeQRCode(const std::string& text) {
  if (text.empty()) return {};
  // Version 0 lets the library pick the smallest code that fits; it returns null on failure.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code || code->width <= 0) return {};
  // The smallest code has 21 modules: 21 + 2 × 1 = 23, times 6 gives 138 pixels a side.
  const int modules = code->width + 2 * qrQuietModules;
  auto bitmap = std::make_shared<Bitmap>();
  bitmap->width = modules * qrModulePixels;
  bitmap->height = bitmap->width;
  bitmap->argb.assign(static_cast<std::size_t>(bitmap->width) * bitmap->height, 0xFFFFFFFFu);
  for (int row = 0; row < code->width; ++row) {
    for (int column = 0; column < code->width; ++column) {
      // Only the lowest bit tells dark from light; the others are the library's flags. Light
      // modules and the quiet zone keep the white fill.
      if (!(code->data[row * code->width + column] & 1)) continue;
      const int top = (row + qrQuietModules) * qrModulePixels;
      const int left = (column + qrQuietModules) * qrModulePixels;
      for (int y = top; y < top + qrModulePixels; ++y) {
        auto* line = bitmap->argb.data() + static_cast<std::size_t>(y) * bitmap->width;
        std::fill(line + left, line + left + qrModulePixels, 0xFF000000u);
      }
    }
  }
  return Image(std::move(bitmap));
}

}  // namespace mirava
