// A source picture compared row by row with the kept one: every pixel that
// differs is copied and lies in the changed region, wherever it is (the last
// band of rows shorter than the others, the columns after the last whole
// block of the row comparison), nothing else counts as changed, and BGRx
// padding is no change.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "platform/PictureRows.h"

namespace mirava {
namespace {

// 900 rows: 56 bands of 16 and one of 4. 1366 columns: 85 blocks of 16 and 6 pixels.
constexpr int kWidth = 1366;
constexpr int kHeight = 900;
constexpr std::uint32_t kGrey = 0xFF808080;
constexpr std::uint32_t kRed = 0xFFFF0000;

struct Case {
  const char* name;
  // Painted red on the grey source.
  std::vector<PixelRect> painted;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class PictureRowsTest : public ::testing::TestWithParam<Case> {};

TEST_P(PictureRowsTest, CopiesEveryDifferenceAndReportsWhere) {
  const Case& c = GetParam();
  std::vector<std::uint32_t> source(static_cast<std::size_t>(kWidth) * kHeight, kGrey);
  for (const PixelRect& r : c.painted)
    for (int y = r.y; y < r.maxY(); ++y)
      for (int x = r.x; x < r.maxX(); ++x) source[static_cast<std::size_t>(y) * kWidth + x] = kRed;
  PixelFrame kept = PixelFrame::allocate(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(kept.mutableRow(y));
    for (int x = 0; x < kWidth; ++x) row[x] = kGrey;
  }
  ChangedRegion changed = ChangedRegion::nothing();
  const PictureRows rows{reinterpret_cast<const std::uint8_t*>(source.data()), kWidth * 4, 0};
  EXPECT_EQ(rows.copyChanged(kept, changed), !c.painted.empty());
  int wrong = 0, outside = 0;
  std::uint64_t painted = 0;
  for (int y = 0; y < kHeight; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(kept.row(y));
    for (int x = 0; x < kWidth; ++x) {
      const std::uint32_t want = source[static_cast<std::size_t>(y) * kWidth + x];
      if (row[x] != want) ++wrong;
      if (want == kRed) {
        ++painted;
        if (!changed.covers(x, y)) ++outside;
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels not copied";
  EXPECT_EQ(outside, 0) << "changed pixels outside the region";
  std::uint64_t reported = 0;
  for (const PixelRect& r : changed.rects()) reported += static_cast<std::uint64_t>(r.width) * r.height;
  EXPECT_FALSE(changed.isEverything());
  EXPECT_EQ(reported, painted) << "the region is exactly what was painted (one rectangle per band here)";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PictureRowsTest,
    ::testing::Values(Case{"nothing", {}}, Case{"theBottomFourRows", {{0, 896, kWidth, 4}}},
                      Case{"theLastPixel", {{kWidth - 1, kHeight - 1, 1, 1}}},
                      Case{"theColumnsAfterTheLastBlock", {{1360, 400, 6, 16}}},
                      Case{"oneColumnAfterTheLastBlock", {{1363, 32, 1, 16}}},
                      Case{"aBlockInTheMiddle", {{160, 160, 32, 16}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(PictureRowsPaddingTest, BGRxPaddingIsNoChangeAndIsFilledWhenCopied) {
  std::vector<std::uint32_t> source(64 * 20, 0x00808080);
  source[19 * 64 + 63] = 0x00FF0000;
  PixelFrame kept = PixelFrame::allocate(64, 20);
  for (int y = 0; y < 20; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(kept.mutableRow(y));
    for (int x = 0; x < 64; ++x) row[x] = kGrey;
  }
  ChangedRegion changed = ChangedRegion::nothing();
  const PictureRows rows{reinterpret_cast<const std::uint8_t*>(source.data()), 64 * 4, 0xFF000000u};
  EXPECT_TRUE(rows.copyChanged(kept, changed));
  EXPECT_EQ(changed.rects(), (std::vector<PixelRect>{{63, 19, 1, 1}}));
  EXPECT_EQ(reinterpret_cast<const std::uint32_t*>(kept.row(19))[63], kRed);
}

}  // namespace
}  // namespace mirava
