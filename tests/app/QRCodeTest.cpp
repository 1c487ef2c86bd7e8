// QR codes from libqrencode: module grid, quiet zone and finder patterns in
// the picture, and no picture for texts a QR code cannot hold.

#include "app/QRCode.h"

#include <gtest/gtest.h>

namespace mirava {
namespace {

std::uint32_t pixel(const Bitmap& bitmap, int module_x, int module_y) {
  // The centre of a module, counted with the quiet zone.
  int x = module_x * qrModulePixels + qrModulePixels / 2;
  int y = module_y * qrModulePixels + qrModulePixels / 2;
  return bitmap.argb[static_cast<std::size_t>(y) * bitmap.width + x];
}

TEST(QRCodeTest, ViewerAddressGivesAGridWithFinderPatterns) {
  auto image = makeQRCode("http://192.168.1.20:50123/?token=0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(image);
  const Bitmap& bitmap = *image.bitmap();
  ASSERT_EQ(bitmap.width, bitmap.height);
  ASSERT_EQ(bitmap.width % qrModulePixels, 0);
  const int modules = bitmap.width / qrModulePixels - 2 * qrQuietModules;
  EXPECT_EQ((modules - 17) % 4, 0) << "a QR version's side is 17 + 4 v modules";
  const std::uint32_t black = 0xFF000000u, white = 0xFFFFFFFFu;
  const int q = qrQuietModules;
  for (int i = 0; i < modules + 2 * q; ++i) {
    EXPECT_EQ(pixel(bitmap, i, 0), white);  // quiet zone
    EXPECT_EQ(pixel(bitmap, 0, i), white);
  }
  // Each finder pattern: a black ring, a white ring and a 3 x 3 black centre.
  for (auto [fx, fy] : {std::pair{0, 0}, {modules - 7, 0}, {0, modules - 7}}) {
    EXPECT_EQ(pixel(bitmap, q + fx, q + fy), black);
    EXPECT_EQ(pixel(bitmap, q + fx + 6, q + fy + 6), black);
    EXPECT_EQ(pixel(bitmap, q + fx + 1, q + fy + 1), white);
    EXPECT_EQ(pixel(bitmap, q + fx + 3, q + fy + 3), black);
  }
}

TEST(QRCodeTest, LongerTextNeedsAtLeastAsManyModules) {
  auto shortCode = makeQRCode("https://service.mirava.invalid/en/open?from=qr");
  auto longCode = makeQRCode(std::string(600, 'x'));
  ASSERT_TRUE(shortCode && longCode);
  EXPECT_LT(shortCode.bitmap()->width, longCode.bitmap()->width);
}

TEST(QRCodeTest, TextsNoCodeCanHoldGiveNoPicture) {
  EXPECT_FALSE(makeQRCode(""));
  EXPECT_FALSE(makeQRCode(std::string(4000, 'x')));
}

}  // namespace
}  // namespace mirava
