// A buffer's own word about itself checked before its picture is read: the
// rows lie inside the chunk and the mapped memory whatever its offset, stride
// and size say, the crop is clipped to the buffer, corrupted or bottom-up
// buffers give nothing; and a Format param gives a picture format only for
// BGRx or BGRA raw video of a usable size.

#include <gtest/gtest.h>

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/pipewire/PipeWireStream.h"

namespace mirava::pipewire {
namespace {

constexpr VideoFormat k64x32{PixelFormat::bgrx, 64, 32};
// 64 pixels of 4 bytes make a 256-byte row, and 32 rows make 8192 bytes: the least memory that
// holds the picture without row padding. The cases below stay at this size or step just away from
// it.
constexpr std::uint32_t kPacked = 64 * 4 * 32;

// Pairs what a buffer claims with the picture readBuffer should make of it. Cases that leave out
// the last two fields expect the whole 64 x 32 buffer, starting at the first byte of the memory.
struct Case {
  const char* name;
  BufferFacts facts;  // data is set by the test: maxSize bytes
  // Empty: no picture.
  std::optional<int> stride;
  // The crop expected in the result; the one the buffer declares is part of facts.
  PixelRect crop{0, 0, 64, 32};
  std::uint32_t offset = 0;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// The arguments follow the order memory, offset, chunk size, stride. The data pointer has to wait
// for the test, because the memory is allocated only there.
BufferFacts facts(std::uint32_t maxSize, std::uint32_t offset, std::uint32_t size, std::int32_t stride) {
  BufferFacts f;
  f.maxSize = maxSize;
  f.chunkOffset = offset;
  f.chunkSize = size;
  f.chunkStride = stride;
  return f;
}

// Takes and returns the facts by value, so a case can wrap facts(...) in a single expression.
// Position is signed and size unsigned, which lets a case ask for x = -8 and a height of
// 0xFFFFFFFF.
BufferFacts cropped(BufferFacts f, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  f.hasCrop = true;
  f.cropX = x;
  f.cropY = y;
  f.cropWidth = w;
  f.cropHeight = h;
  return f;
}

BufferFacts corrupted(BufferFacts f) {
  f.corrupted = true;
  return f;
}

class PipeWireBufferTest : public ::testing::TestWithParam<Case> {};

TEST_P(PipeWireBufferTest, ReadsOnlyRowsInsideTheBuffer) {
  const Case& c = GetParam();
  // Exactly maxSize bytes, so the limit readBuffer is told and the memory.size() checked at the
  // end are the same number.
  std::vector<std::uint8_t> memory(c.facts.maxSize);
  BufferFacts f = c.facts;
  f.data = memory.data();
  const auto picture = readBuffer(f, k64x32);
  // Has to be an ASSERT: the lines below dereference both optionals. Where no picture is expected
  // and none came, the test ends after this.
  ASSERT_EQ(picture.has_value(), c.stride.has_value());
  if (!picture) return;
  EXPECT_EQ(picture->stride, *c.stride);
  EXPECT_EQ(picture->data, memory.data() + c.offset);
  EXPECT_EQ(picture->crop, c.crop);
  EXPECT_EQ(picture->width, 64);
  EXPECT_EQ(picture->height, 32);
  // The end of the last row must lie inside the memory. That row counts only its pixels: with a
  // stride of 300, 31 * 300 + 256 = 9556 bytes are enough, not 32 * 300 = 9600.
  EXPECT_LE(static_cast<std::size_t>(picture->data - memory.data()) +
                static_cast<std::size_t>(picture->stride) * (picture->height - 1) + picture->width * 4,
            memory.size());
}

// Most cases sit right at a limit. Offset 64 in 8256 bytes leaves exactly the 8192 needed, while
// offset 128 leaves 8128. The offset 0xFFFFFFF0 plus 8192 wraps to 8176 in 32 bits and would seem
// to fit, so the sum needs a wider type. In cropClipped, x from -8 to 192 becomes 0 to 64 and y
// from 20 onwards ends at 32, which gives 12 rows. A crop with nothing left inside the buffer
// falls back to the whole buffer.
INSTANTIATE_TEST_SUITE_P(
    Buffers, PipeWireBufferTest,
    ::testing::Values(
        Case{"packed", facts(kPacked, 0, kPacked, 256), 256},
        Case{"packedWithoutStride", facts(kPacked, 0, kPacked, 0), 256},
        Case{"paddedRows", facts(300 * 32, 0, 300 * 32, 300), 300},
        Case{"lastRowNeedsNoPadding", facts(300 * 31 + 256, 0, 300 * 31 + 256, 300), 300},
        Case{"atAnOffset", facts(kPacked + 64, 64, kPacked, 256), 256, PixelRect{0, 0, 64, 32}, 64},
        Case{"offsetPastTheMemory", facts(kPacked + 64, 128, kPacked, 256), std::nullopt},
        Case{"hugeOffset", facts(kPacked, 0xFFFFFFF0u, kPacked, 256), std::nullopt},
        Case{"memoryTooSmall", facts(kPacked - 1, 0, kPacked, 256), std::nullopt},
        Case{"chunkTooSmall", facts(kPacked, 0, kPacked - 4, 256), std::nullopt},
        Case{"emptyChunk", facts(kPacked, 0, 0, 256), std::nullopt},
        Case{"strideShorterThanARow", facts(kPacked, 0, kPacked, 252), std::nullopt},
        Case{"hugeStride", facts(kPacked, 0, kPacked, 0x7FFFFFFF), std::nullopt},
        Case{"rowsBottomUp", facts(kPacked, 0, kPacked, -256), std::nullopt},
        Case{"corrupted", corrupted(facts(kPacked, 0, kPacked, 256)), std::nullopt},
        Case{"cropInside", cropped(facts(kPacked, 0, kPacked, 256), 8, 4, 32, 16), 256, PixelRect{8, 4, 32, 16}},
        Case{"cropClipped", cropped(facts(kPacked, 0, kPacked, 256), -8, 20, 200, 0xFFFFFFFFu), 256,
             PixelRect{0, 20, 64, 12}},
        Case{"cropOutsideIsTheWholeBuffer", cropped(facts(kPacked, 0, kPacked, 256), 100, 100, 8, 8), 256},
        Case{"emptyCropIsTheWholeBuffer", cropped(facts(kPacked, 0, kPacked, 256), 4, 4, 0, 8), 256}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// x = 1539 is far outside a picture 64 pixels wide and still comes back unchanged: readBuffer
// neither clips nor moves damage, which is left to damageInPicture.
TEST(PipeWireBufferDamageTest, TheDamageMetaIsReadAsGiven) {
  std::vector<std::uint8_t> memory(kPacked);
  BufferFacts f = facts(kPacked, 0, kPacked, 256);
  f.data = memory.data();
  // Two regions of four 32-bit values each: x, y, width, height. The second one is empty and ends
  // the list.
  const std::int32_t regions[8] = {1539, 100, 12, 16, 0, 0, 0, 0};
  f.damage = regions;
  f.damageSize = sizeof regions;
  const auto picture = readBuffer(f, k64x32);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->damage, (std::vector<PixelRect>{{1539, 100, 12, 16}}));
  // damageSize still says 32 bytes, so a null pointer alone has to mean no damage.
  f.damage = nullptr;
  EXPECT_TRUE(readBuffer(f, k64x32)->damage.empty());
}

// A Format param as a producer would send it.
std::vector<std::uint8_t> formatPod(std::uint32_t mediaType, std::uint32_t format, std::uint32_t width,
                                    std::uint32_t height) {
  // Room for the builder to write into; the vector is cut down to the real pod at the end.
  std::vector<std::uint8_t> bytes(1024);
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  spa_rectangle size = SPA_RECTANGLE(width, height);
  spa_fraction rate = SPA_FRACTION(0, 1);
  auto* pod = static_cast<spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(mediaType),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
  // SPA_POD_SIZE counts header and body, so the vector ends where the pod ends. The truncation
  // check relies on this: size() - 1 really cuts into the pod.
  bytes.resize(SPA_POD_SIZE(pod));
  return bytes;
}

// The accepted sizes include the smallest, 1 x 1, so only zero and sides above kMaxSide are
// unusable.
TEST(PipeWireFormatTest, OnlyBGRxOrBGRAOfAUsableSize) {
  auto bgrx = formatPod(SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_BGRx, 1366, 1024);
  EXPECT_EQ(parseFormat(bgrx.data(), bgrx.size()), (VideoFormat{PixelFormat::bgrx, 1366, 1024}));
  auto bgra = formatPod(SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_BGRA, 1, 1);
  EXPECT_EQ(parseFormat(bgra.data(), bgra.size()), (VideoFormat{PixelFormat::bgra, 1, 1}));
  EXPECT_EQ(parseFormat(bgrx.data(), bgrx.size() - 1), std::nullopt) << "cut short";
  // Four bytes are less than the 8-byte pod header, so the length has to be checked before the
  // header is read.
  EXPECT_EQ(parseFormat(bgrx.data(), 4), std::nullopt);
  // Each of these has one thing wrong: the channel order, the media type, a width of zero, or a
  // height one above the limit.
  for (auto other : {formatPod(SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_RGBx, 64, 64),
                     formatPod(SPA_MEDIA_TYPE_audio, SPA_VIDEO_FORMAT_BGRx, 64, 64),
                     formatPod(SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_BGRx, 0, 64),
                     formatPod(SPA_MEDIA_TYPE_video, SPA_VIDEO_FORMAT_BGRx, 64, PipeWireStream::kMaxSide + 1)})
    EXPECT_EQ(parseFormat(other.data(), other.size()), std::nullopt);
}

}  // namespace
}  // namespace mirava::pipewire
