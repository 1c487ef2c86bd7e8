/*
 * Exercises pixel frames, the fixed-capacity pool that lends them, and the region that records
 * which pixels changed. A frame is a handle to shared bytes, so a pool buffer becomes free once
 * the last copy of its frame is dropped, even when that happens on another thread. Frames also
 * stay usable after their pool is destroyed. A region begins as everything or as nothing, and
 * adding rectangles only makes it grow.
 */
#include "platform/PixelFrame.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mirava {
namespace {

TEST(PixelFrame, CopiesShareBytes) {
  // A pixel takes four bytes: 3 x 4 = 12 for a row, and two rows make 24.
  PixelFrame frame = PixelFrame::allocate(3, 2);
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(frame.stride(), 12);
  EXPECT_EQ(frame.byteSize(), 24u);
  frame.mutableRow(1)[0] = 7;
  PixelFrame copy = frame;
  EXPECT_TRUE(copy.sharesBytesWith(frame));
  EXPECT_EQ(copy.row(1)[0], 7);
  EXPECT_TRUE(PixelFrame::allocate(0, 5).empty());
  EXPECT_TRUE(PixelFrame().empty());
  // Two empty frames have no bytes to share, so they do not count as sharing.
  EXPECT_FALSE(PixelFrame().sharesBytesWith(PixelFrame()));
}

TEST(PixelFramePool, HandsOutAtMostCapacityAndReusesBytes) {
  PixelFramePool pool(4, 4, 2);
  auto a = pool.take();
  auto b = pool.take();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool.take());
  EXPECT_EQ(pool.inUse(), 2u);
  const std::uint8_t* bytes = a->data();
  const std::uint64_t id = a->bufferID();
  // Zero is the id of a frame that came from no pool, as the last check shows, so a pool's buffers
  // must avoid it.
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, b->bufferID());
  PixelFrame kept = *a;  // a copy keeps the bytes out of the pool
  a.reset();
  EXPECT_FALSE(pool.take());
  kept = PixelFrame();
  auto c = pool.take();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data(), bytes);
  EXPECT_EQ(c->bufferID(), id) << "the same buffer keeps its id";
  EXPECT_EQ(pool.inUse(), 2u);
  EXPECT_FALSE(PixelFramePool(0, 4, 2).take());
  // A new pool's buffers are new ones, wherever their bytes lie.
  PixelFramePool other(4, 4, 1);
  auto d = other.take();
  ASSERT_TRUE(d);
  EXPECT_NE(d->bufferID(), id);
  EXPECT_NE(d->bufferID(), b->bufferID());
  EXPECT_EQ(PixelFrame::allocate(4, 4).bufferID(), 0u);
}

TEST(PixelFramePool, FramesOutliveThePoolAndCrossThreads) {
  std::vector<PixelFrame> frames;
  {
    PixelFramePool pool(8, 8, 4);
    for (int i = 0; i < 4; ++i) frames.push_back(*pool.take());
    // The closure takes over the only handle to this buffer, and the other thread gives it back.
    // The join must come before the count, or inUse() could still be 4.
    std::thread releaser([moved = std::move(frames[0])]() mutable { moved = PixelFrame(); });
    releaser.join();
    EXPECT_EQ(pool.inUse(), 3u);
  }
  frames[1].mutableData()[0] = 1;  // still valid after the pool is gone
  EXPECT_EQ(frames[1].data()[0], 1);
}

// A region that outgrows its rectangles merges them: it may cover more, but
// never loses a pixel it was given, whatever order the rectangles come in.
TEST(ChangedRegion, CoversEveryPixelItWasGivenBeyondItsCap) {
  struct Case {
    const char* name;
    int count;
    int stepX, stepY;  // between the rectangles' corners
  };
  const Case cases[] = {
      {"a typed line", 120, 9, 0},
      {"a column", 80, 0, 19},
      {"scattered", 200, 97, 61},
  };
  for (const Case& c : cases) {
    ChangedRegion region = ChangedRegion::nothing();
    std::vector<PixelRect> given;
    for (int i = 0; i < c.count; ++i) {
      const PixelRect r{(i * c.stepX) % 1500, (i * c.stepY) % 1100, 3 + i % 7, 5 + i % 11};
      given.push_back(r);
      region.add(r);
    }
    EXPECT_LE(region.rects().size(), ChangedRegion::kMaxRects) << c.name;
    for (const PixelRect& r : given) {
      for (int y = r.y; y < r.maxY(); ++y) {
        for (int x = r.x; x < r.maxX(); ++x) ASSERT_TRUE(region.covers(x, y)) << c.name << " " << x << "," << y;
      }
    }
    // Corners stay below 1500 and 1100 and sizes reach at most 9 x 15, so even one box around all
    // the rectangles would miss this pixel. A region that gave up and became everything would fail
    // here.
    EXPECT_FALSE(region.covers(1599, 1199)) << c.name;
  }
}

TEST(ChangedRegion, EverythingAbsorbsAndClippingKeepsInside) {
  ChangedRegion region = ChangedRegion::nothing();
  EXPECT_TRUE(region.isNothing());
  region.add(PixelRect{-4, 10, 20, 5});
  region.add(PixelRect{90, 90, 30, 30});
  // Clipping cuts the part left of zero, so -4 with width 20 becomes 0 with width 16, and 90 with
  // width 30 keeps 10.
  const ChangedRegion inside = region.clipped(100, 100);
  EXPECT_EQ(inside.rects(), (std::vector<PixelRect>{{0, 10, 16, 5}, {90, 90, 10, 10}}));
  region.add(ChangedRegion::everything());
  EXPECT_TRUE(region.isEverything());
  region.add(PixelRect{1, 1, 1, 1});
  EXPECT_TRUE(region.isEverything());
  EXPECT_TRUE(ChangedRegion().isEverything());
}

}  // namespace
}  // namespace mirava
