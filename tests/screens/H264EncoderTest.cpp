#include "screens/H264Encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/peer/EncodedFrames.h"
#include "support/peer/H264Decoder.h"
#include "support/peer/TestPictures.h"

namespace mirava {
namespace {

using test::EncodedFrames;
using test::H264Decoder;

std::vector<int> nalTypes(const WireFrame& frame) {
  std::vector<int> types;
  auto units = test::splitAVCC(frame.avcc);
  if (!units) return types;
  for (const auto& unit : *units) types.push_back(unit[0] & 0x1F);
  return types;
}

bool contains(const std::vector<int>& values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

class H264EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { frames.attach(encoder); }

  // Encodes the pictures one by one (rising presentation times) and waits for
  // everything the encoder reports.
  void encodeAll(const std::vector<PixelFrame>& pictures) {
    const std::size_t expected = frames.total() + pictures.size();
    for (const auto& picture : pictures) encoder.encode(picture, pts++);
    ASSERT_TRUE(frames.waitFor(expected));
  }

  H264Encoder encoder;
  EncodedFrames frames;
  std::int64_t pts = 1000;
};

TEST_F(H264EncoderTest, FirstPictureIsAMainProfileKeyFrameWithParameterSets) {
  EXPECT_FALSE(encoder.encodedSize().has_value());
  encodeAll({test::colourBars(640, 480), test::gradient(640, 480)});
  auto out = frames.frames();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(frames.errors().empty());

  const WireFrame& key = out[0];
  EXPECT_TRUE(key.keyframe);
  auto info = test::sequenceInfo(key.sps);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->profile, 77);  // Main, with CABAC: not constrained Baseline
  EXPECT_EQ(info->constraints & 0x80, 0);
  ASSERT_FALSE(key.pps.empty());
  EXPECT_EQ(key.pps[0] & 0x1F, 8);
  // AVCC only: every length adds up, and no parameter set or start code repeats inside.
  auto types = nalTypes(key);
  EXPECT_TRUE(contains(types, 5));
  EXPECT_FALSE(contains(types, 7));
  EXPECT_FALSE(contains(types, 8));

  const WireFrame& delta = out[1];
  EXPECT_FALSE(delta.keyframe);
  EXPECT_TRUE(delta.sps.empty());
  EXPECT_TRUE(delta.pps.empty());
  EXPECT_EQ(nalTypes(delta), std::vector<int>{1});

  EXPECT_EQ(encoder.encodedSize(), (H264Encoder::Size{640, 480}));
}

struct RoundTrip {
  std::string name;
  std::function<PixelFrame(int, int)> make;
  int width;
  int height;
};

std::ostream& operator<<(std::ostream& out, const RoundTrip& c) {
  return out << c.name << " " << c.width << "x" << c.height;
}

class H264EncoderRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(H264EncoderRoundTripTest, DecodesToTheSourcePicture) {
  const RoundTrip& c = GetParam();
  H264Encoder encoder;
  EncodedFrames frames;
  frames.attach(encoder);
  PixelFrame source = c.make(c.width, c.height);
  // A key frame, then the same picture again as a delta frame on top of it.
  encoder.encode(source, 1);
  encoder.encode(source, 2);
  ASSERT_TRUE(frames.waitFor(2));
  auto out = frames.frames();
  ASSERT_EQ(out.size(), 2u);

  H264Decoder decoder;
  for (const auto& frame : out) {
    auto picture = decoder.decode(frame);
    ASSERT_TRUE(picture.has_value());
    ASSERT_EQ(picture->width, c.width);
    ASSERT_EQ(picture->height, c.height);
    // The stream says how its colours were converted: BT.601 matrix, limited range.
    EXPECT_EQ(picture->matrix, 6);
    EXPECT_FALSE(picture->fullRange);
    const PixelFrame shown = picture->toBGRA();
    EXPECT_GE(test::psnr(shown, source), 35.0) << (frame.keyframe ? "key frame" : "delta frame");
    EXPECT_LT(test::meanAbsoluteError(shown, source), 3.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, H264EncoderRoundTripTest,
    ::testing::Values(RoundTrip{"bars", [](int w, int h) { return test::colourBars(w, h); }, 1024, 768},
                      RoundTrip{"gradient", [](int w, int h) { return test::gradient(w, h); }, 1536, 1152},
                      RoundTrip{"desktop", [](int w, int h) { return test::desktopLike(w, h); }, 1024, 768},
                      RoundTrip{"small", [](int w, int h) { return test::gradient(w, h); }, 64, 48}));

TEST_F(H264EncoderTest, KeyFramesOnlyWhereForcedOrAtTheInterval) {
  // Two requests before picture 10 give one key frame there; the interval
  // counts from it, so the next key frame is picture 130.
  const int count = 135;
  for (int i = 0; i < count; ++i) {
    if (i == 10) {
      encoder.requestKeyframe();
      encoder.requestKeyframe();
    }
    encoder.encode(test::gradient(160, 120, i), pts++);
  }
  ASSERT_TRUE(frames.waitFor(count));
  auto out = frames.frames();
  ASSERT_EQ(out.size(), static_cast<std::size_t>(count));
  std::vector<int> keys;
  for (int i = 0; i < count; ++i) {
    if (out[i].keyframe) keys.push_back(i);
    EXPECT_EQ(out[i].sps.empty(), !out[i].keyframe) << i;
    EXPECT_EQ(out[i].pps.empty(), !out[i].keyframe) << i;
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 10, 130}));

  // Every picture decodes in order.
  H264Decoder decoder;
  for (int i = 0; i < count; ++i) ASSERT_TRUE(decoder.decode(out[i]).has_value()) << i;
}

TEST_F(H264EncoderTest, ANewSizeStartsANewSessionWithAKeyFrame) {
  encodeAll({test::gradient(320, 240), test::gradient(320, 240, 5)});
  EXPECT_EQ(encoder.encodedSize(), (H264Encoder::Size{320, 240}));
  encodeAll({test::colourBars(640, 360), test::colourBars(640, 360)});
  auto out = frames.frames();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ((std::vector<bool>{out[0].keyframe, out[1].keyframe, out[2].keyframe, out[3].keyframe}),
            (std::vector<bool>{true, false, true, false}));
  EXPECT_NE(out[0].sps, out[2].sps);
  EXPECT_EQ(encoder.encodedSize(), (H264Encoder::Size{640, 360}));

  // A player that follows the parameter sets shows the new size.
  H264Decoder decoder;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto picture = decoder.decode(out[i]);
    ASSERT_TRUE(picture.has_value()) << i;
    EXPECT_EQ(picture->width, i < 2 ? 320 : 640);
  }
}

TEST_F(H264EncoderTest, ResetStartsAfreshButKeepsTheEncodedSize) {
  encoder.reset();  // without a session: only arms the key frame
  encodeAll({test::gradient(320, 240), test::gradient(320, 240, 3)});
  encoder.reset();
  EXPECT_EQ(encoder.encodedSize(), (H264Encoder::Size{320, 240}));
  encodeAll({test::gradient(320, 240, 6), test::gradient(320, 240, 9)});
  auto out = frames.frames();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ((std::vector<bool>{out[0].keyframe, out[1].keyframe, out[2].keyframe, out[3].keyframe}),
            (std::vector<bool>{true, false, true, false}));
}

TEST_F(H264EncoderTest, PicturesWithoutASessionAreLostAndEachRetries) {
  // x264 cannot encode 4:2:0 at odd sizes: no session, every picture lost.
  encodeAll({test::gradient(321, 241), test::gradient(321, 241)});
  EXPECT_EQ(frames.errors(), (std::vector<std::int32_t>{H264Encoder::invalidSessionStatus,
                                                        H264Encoder::invalidSessionStatus}));
  EXPECT_FALSE(encoder.encodedSize().has_value());
  // A picture that can be encoded creates the session and is a key frame.
  encodeAll({test::gradient(320, 240)});
  ASSERT_EQ(frames.frames().size(), 1u);
  EXPECT_TRUE(frames.frames()[0].keyframe);
}

TEST_F(H264EncoderTest, RefusesPicturesWithoutPixels) {
  encodeAll({PixelFrame()});
  EXPECT_EQ(frames.errors(), std::vector<std::int32_t>{H264Encoder::parameterStatus});
  EXPECT_TRUE(frames.frames().empty());
}


// What the encoder is handed between two pictures of a desktop, A and then
// C (A with two glyphs typed), and the region it is told for C.
struct HintCase {
  const char* name;
  // Runs after A is encoded, before C is.
  std::function<void(H264Encoder&)> between;
  // C's region names only the second glyph, as when the first one came with
  // a picture that did not reach the encoder's reference.
  bool onlySecondGlyph;
  std::size_t handedBetween = 0;
};
std::ostream& operator<<(std::ostream& out, const HintCase& c) { return out << c.name; }

class H264EncoderHintsTest : public ::testing::TestWithParam<HintCase> {};

TEST_P(H264EncoderHintsTest, TheDecodedPictureIsTheSourceWhereverTheRegionCannotHold) {
  const HintCase& c = GetParam();
  H264Encoder encoder;
  EncodedFrames frames;
  frames.attach(encoder);
  const PixelFrame a = test::desktopLike(320, 240, 1);
  PixelFrame picture = PixelFrame::allocate(320, 240);
  std::copy(a.data(), a.data() + a.byteSize(), picture.mutableData());
  const PixelRect first{100, 90, 6, 10}, second{180, 150, 6, 10};
  for (const PixelRect& glyph : {first, second}) test::fillRect(picture, glyph.x, glyph.y, glyph.width, glyph.height, 20, 20, 24);

  encoder.encode(a, 1);
  encoder.encode(a, 2, ChangedRegion::nothing());
  c.between(encoder);
  ChangedRegion region = ChangedRegion::nothing();
  if (!c.onlySecondGlyph) region.add(first);
  region.add(second);
  encoder.encode(picture, 10, region);
  encoder.encode(picture, 11, ChangedRegion::nothing());
  // One report per picture handed.
  ASSERT_TRUE(frames.waitFor(4 + c.handedBetween));
  const auto out = frames.frames();
  H264Decoder decoder;
  PixelFrame shown;
  for (const auto& frame : out) {
    if (auto decoded = decoder.decode(frame)) shown = decoded->toBGRA();
  }
  ASSERT_FALSE(shown.empty());
  EXPECT_LE(test::worstBlockError(shown, picture), 6.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, H264EncoderHintsTest,
    ::testing::Values(
        HintCase{"both glyphs named", [](H264Encoder&) {}, false},
        // The picture that brought the first glyph was refused.
        HintCase{"after a picture that produced no frame",
                 [](H264Encoder& encoder) { encoder.encode(PixelFrame(), 3, ChangedRegion::nothing()); }, true, 1},
        HintCase{"forced key frame", [](H264Encoder& encoder) { encoder.requestKeyframe(); }, true}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

}  // namespace
}  // namespace mirava
