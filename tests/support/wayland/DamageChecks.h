#pragma once
// What the tests of a capture's damage over PipeWire share: the frames a
// capture stream hands out (arriving on its queue), a picture's colours, and
// the check that a producer's damage is read at its pixels and only there.
// Test thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/PixelFrame.h"
#include "screens/CaptureStream.h"
#include "support/wayland/PipeWireProducer.h"

namespace mirava::test {

// Colours as 0xRRGGBB (kept apart from the RGBA colours of the screen checks).
namespace rgb {
inline constexpr std::uint32_t kBlack = 0x000000;
inline constexpr std::uint32_t kRed = 0xFF0000;
inline constexpr std::uint32_t kGreen = 0x00FF00;
inline constexpr std::uint32_t kBlue = 0x0000FF;
inline constexpr std::uint32_t kWhite = 0xFFFFFF;
}  // namespace rgb

// The colour (0xRRGGBB) at (x, y) of a BGRA frame.
inline std::uint32_t colourAt(const PixelFrame& frame, int x, int y) {
  const std::uint8_t* p = frame.row(y) + 4 * x;
  return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// Frames as they arrive on the capture queue; only the newest picture is held.
struct Frames {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<CapturedFrame> frames;

  void attach(CaptureStream& stream) {
    stream.onFrame = [this](const CapturedFrame& f) {
      if (f.status != FrameStatus::complete) return;
      std::lock_guard<std::mutex> guard(lock);
      for (CapturedFrame& earlier : frames) earlier.picture = PixelFrame();
      frames.push_back(f);
      arrived.notify_all();
    };
  }
  // The first frame that satisfies `done`, dropping those before it.
  template <class Done>
  std::optional<CapturedFrame> next(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> guard(lock);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (!frames.empty()) {
        CapturedFrame f = std::move(frames.front());
        frames.pop_front();
        if (!f.picture.empty() && done(f)) return f;
      }
      if (arrived.wait_until(guard, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
};

// The producer's buffer and, where one is sent, the crop inside it that is
// the picture (none: the whole buffer).
struct ProducerPicture {
  int bufferWidth = 0;
  int bufferHeight = 0;
  std::optional<PixelRect> crop;
};

// A rectangle of the picture's pixels as the producer gives it as damage.
using GivenDamage = std::function<PixelRect(const PixelRect& inPicture)>;

// Sends the producer's picture, with `damage`, until a frame satisfies
// `done`: PipeWire 1.4 keeps a picture queued right behind the one before at
// the producer until the producer queues its next, as a compositor does with
// its next frame. Past each bound only the same picture is sent again;
// `again` tells whether it was.
template <class Done>
std::optional<CapturedFrame> sendUntil(PipeWireProducer& producer, Frames& frames, const std::vector<PixelRect>& damage,
                                       const std::optional<PixelRect>& crop, Done done, bool* again = nullptr) {
  for (int cycle = 0; cycle < 10; ++cycle) {
    if (again) *again = cycle > 0;
    if (!producer.send(damage, crop)) return std::nullopt;
    if (auto frame = frames.next(done, std::chrono::seconds(2))) return frame;
  }
  return std::nullopt;
}

// A change with its damage (as `given`), and beside it a change the producer
// does not declare: only the damage is read, at its place in the picture, so
// the undeclared change stays unseen until a picture damages it. The picture
// is at least 140 x 220.
inline void expectDamageReadOnlyThere(PipeWireProducer& producer, Frames& frames, const ProducerPicture& buffer,
                                      const GivenDamage& given) {
  using rgb::kBlack, rgb::kGreen, rgb::kRed, rgb::kWhite;
  const PixelRect picture = buffer.crop.value_or(PixelRect{0, 0, buffer.bufferWidth, buffer.bufferHeight});
  auto inBuffer = [&](const PixelRect& r) { return PixelRect{r.x + picture.x, r.y + picture.y, r.width, r.height}; };

  const PixelRect declared{101, 61, 37, 23};
  const PixelRect undeclared{20, 180, 30, 30};
  // A picture that had to be sent again may follow one PipeWire dropped,
  // whose damage is lost: it is rightly compared whole, and shows nothing of
  // the damage. Such a try starts over.
  std::optional<CapturedFrame> red;
  for (int attempt = 0; attempt < 5 && !red; ++attempt) {
    producer.paint({0, 0, buffer.bufferWidth, buffer.bufferHeight}, kBlack);
    producer.paint(inBuffer({0, 0, picture.width, picture.height}), kWhite);
    ASSERT_TRUE(sendUntil(producer, frames, {}, buffer.crop, [](const CapturedFrame& f) {
      return colourAt(f.picture, 5, 5) == kWhite && colourAt(f.picture, 25, 185) == kWhite;
    })) << "the first picture arrives whole";
    producer.paint(inBuffer(declared), kRed);
    producer.paint(inBuffer(undeclared), kGreen);
    bool again = false;
    red = sendUntil(
        producer, frames, {given(declared)}, buffer.crop,
        [&](const CapturedFrame& f) { return colourAt(f.picture, declared.x + 5, declared.y + 5) == kRed; }, &again);
    ASSERT_TRUE(red) << "the declared change arrives";
    if (again) red.reset();
  }
  ASSERT_TRUE(red) << "the declared change had to be sent again in every try";
  for (auto [x, y] : {std::pair{declared.x, declared.y}, std::pair{declared.maxX() - 1, declared.maxY() - 1}})
    EXPECT_EQ(colourAt(red->picture, x, y), kRed) << "every pixel of the damage is read: " << x << "," << y;
  EXPECT_EQ(colourAt(red->picture, declared.maxX(), declared.y), kWhite) << "nothing right of it";
  EXPECT_EQ(colourAt(red->picture, undeclared.x + 5, undeclared.y + 5), kWhite)
      << "a change outside the damage was read: the damage was not used";
  EXPECT_TRUE(red->changed.covers(declared.x, declared.y) && red->changed.covers(declared.maxX() - 1, declared.maxY() - 1));
  EXPECT_FALSE(red->changed.covers(undeclared.x + 5, undeclared.y + 5));

  // Once damaged, that change too arrives.
  EXPECT_TRUE(sendUntil(producer, frames, {given(undeclared)}, buffer.crop, [&](const CapturedFrame& f) {
    return colourAt(f.picture, undeclared.x + 5, undeclared.y + 5) == kGreen;
  }));
}

}  // namespace mirava::test
