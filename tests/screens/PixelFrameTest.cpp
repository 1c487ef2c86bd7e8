#include "platform/PixelFrame.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mirava {
namespace {

TEST(PixelFrame, CopiesShareBytes) {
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
    std::thread releaser([moved = std::move(frames[0])]() mutable { moved = PixelFrame(); });
    releaser.join();
    EXPECT_EQ(pool.inUse(), 3u);
  }
  frames[1].mutableData()[0] = 1;  // still valid after the pool is gone
  EXPECT_EQ(frames[1].data()[0], 1);
}

}  // namespace
}  // namespace mirava
