/*
 * Decodes encoder output with libavcodec and measures how far two pictures differ. decode checks
 * the frame's NAL framing, opens a decoder from the frame's own parameter sets when a keyframe
 * needs one, and copies the planes out; toBGRA turns those into pixels that psnr,
 * meanAbsoluteError and worstBlockError can compare. The decoder keeps state between frames, so
 * they must be passed in stream order.
 */
#include "support/peer/H264Decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

namespace mirava::test {

namespace {

// The avcC record a player builds from the two parameter sets (ISO 14496-15):
// 4-byte NAL lengths, one SPS, one PPS.
Bytes avcCRecord(const Bytes& sps, const Bytes& pps) {
  // Bytes 1 to 3 of the SPS are profile, compatibility and level, repeated at the head of the
  // record. The low two bits of 0xFF hold the length size less one, and the low five of 0xE1 the
  // SPS count.
  Bytes out{1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
  appendU16BE(out, static_cast<std::uint16_t>(sps.size()));
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);
  appendU16BE(out, static_cast<std::uint16_t>(pps.size()));
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

// Copies row by row because the stride may exceed the width: with width 5 and stride 32, row 2 is
// read from byte 64 and stored at byte 10.
Bytes plane(const std::uint8_t* data, int stride, int width, int height) {
  Bytes out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int row = 0; row < height; ++row) {
    std::memcpy(out.data() + static_cast<std::size_t>(row) * width, data + static_cast<std::ptrdiff_t>(row) * stride,
                static_cast<std::size_t>(width));
  }
  return out;
}

std::uint8_t clampByte(double value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

// Owns the libavcodec objects. Their free functions accept null, so a context abandoned halfway
// through open is released too.
struct H264Decoder::Context {
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~Context() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
  }
};

// Each unit is a 4-byte big-endian length and its bytes: 00 00 00 02 65 88 is one unit of two
// bytes. A cut-off length, a zero length, a length past the end or an empty buffer rejects the
// whole input.
std::optional<std::vector<Bytes>> splitAVCC(const Bytes& avcc) {
  std::vector<Bytes> units;
  std::size_t at = 0;
  while (at < avcc.size()) {
    if (avcc.size() - at < 4) return std::nullopt;
    const std::size_t length = readU32BE(avcc.data() + at);
    at += 4;
    if (length == 0 || length > avcc.size() - at) return std::nullopt;
    units.emplace_back(avcc.begin() + static_cast<std::ptrdiff_t>(at),
                       avcc.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  if (units.empty()) return std::nullopt;
  return units;
}

std::optional<SequenceInfo> sequenceInfo(const Bytes& sps) {
  // The low five bits of the first byte are the NAL type, 7 for an SPS: 0x67 & 0x1F is 7.
  if (sps.size() < 4 || (sps[0] & 0x1F) != 7) return std::nullopt;
  return SequenceInfo{sps[1], sps[2], sps[3]};
}

H264Decoder::H264Decoder() = default;
H264Decoder::~H264Decoder() = default;

bool H264Decoder::open(const Bytes& sps, const Bytes& pps) {
  // Dropped first, so a failed open leaves no decoder behind and later non-key frames are refused.
  context_.reset();
  // avcCRecord reads up to sps[3] and stores both sizes in 16 bits.
  if (sps.size() < 4 || sps.size() > 0xFFFF || pps.empty() || pps.size() > 0xFFFF) return false;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return false;
  auto context = std::make_unique<Context>();
  context->codec = avcodec_alloc_context3(codec);
  context->packet = av_packet_alloc();
  context->frame = av_frame_alloc();
  if (!context->codec || !context->packet || !context->frame) return false;
  const Bytes record = avcCRecord(sps, pps);
  // libavcodec frees extradata with the context, so it must come from its own allocator, with
  // zeroed padding for reads past the end.
  context->codec->extradata = static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!context->codec->extradata) return false;
  std::memcpy(context->codec->extradata, record.data(), record.size());
  context->codec->extradata_size = static_cast<int>(record.size());
  // Frame threads and output delay would hold pictures back, while decode expects the picture
  // within the same call.
  context->codec->thread_count = 1;
  context->codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(context->codec, codec, nullptr) < 0) return false;
  context_ = std::move(context);
  sps_ = sps;
  pps_ = pps;
  return true;
}

std::optional<DecodedPicture> H264Decoder::decode(const WireFrame& frame) {
  if (!splitAVCC(frame.avcc)) return std::nullopt;
  // An unchanged keyframe goes on with the running decoder; new parameter sets need a new one, as
  // they are handed over only in open.
  if (frame.keyframe && (!context_ || frame.sps != sps_ || frame.pps != pps_)) {
    if (!open(frame.sps, frame.pps)) return std::nullopt;
  }
  if (!context_) return std::nullopt;
  AVPacket* packet = context_->packet;
  av_packet_unref(packet);
  if (av_new_packet(packet, static_cast<int>(frame.avcc.size())) < 0) return std::nullopt;
  std::memcpy(packet->data, frame.avcc.data(), frame.avcc.size());
  if (frame.keyframe) packet->flags |= AV_PKT_FLAG_KEY;
  const int sent = avcodec_send_packet(context_->codec, packet);
  av_packet_unref(packet);
  if (sent < 0) return std::nullopt;
  AVFrame* decoded = context_->frame;
  // A packet that yields no picture at once counts as a failure.
  if (avcodec_receive_frame(context_->codec, decoded) < 0) return std::nullopt;
  const auto format = static_cast<AVPixelFormat>(decoded->format);
  if ((format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) || decoded->decode_error_flags != 0) {
    av_frame_unref(decoded);
    return std::nullopt;
  }
  DecodedPicture picture;
  picture.width = decoded->width;
  picture.height = decoded->height;
  // Rounded up: a picture 5 wide has 3 chroma samples in a row.
  const int chromaWidth = (decoded->width + 1) / 2;
  const int chromaHeight = (decoded->height + 1) / 2;
  picture.y = plane(decoded->data[0], decoded->linesize[0], decoded->width, decoded->height);
  picture.u = plane(decoded->data[1], decoded->linesize[1], chromaWidth, chromaHeight);
  picture.v = plane(decoded->data[2], decoded->linesize[2], chromaWidth, chromaHeight);
  picture.fullRange = decoded->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P;
  picture.matrix = decoded->colorspace;
  picture.primaries = decoded->color_primaries;
  picture.transfer = decoded->color_trc;
#ifdef AV_FRAME_FLAG_KEY
  picture.keyframe = (decoded->flags & AV_FRAME_FLAG_KEY) != 0;
#else
  picture.keyframe = decoded->key_frame != 0;
#endif
  av_frame_unref(decoded);
  return picture;
}

PixelFrame DecodedPicture::toBGRA() const {
  PixelFrame out = PixelFrame::allocate(width, height);
  if (out.empty()) return out;
  // BT.709 when signalled (matrix code 1), BT.601 otherwise.
  const double kr = matrix == 1 ? 0.2126 : 0.299;
  const double kb = matrix == 1 ? 0.0722 : 0.114;
  const double kg = 1 - kr - kb;
  // Limited range puts luma at 16 to 235 and chroma at 16 to 240: luma 235 becomes (235 - 16) *
  // 255 / 219 = 255.
  const double yScale = fullRange ? 1.0 : 255.0 / 219.0;
  const double cScale = fullRange ? 1.0 : 255.0 / 224.0;
  const double yOffset = fullRange ? 0 : 16;
  const int chromaWidth = (width + 1) / 2;
  for (int row = 0; row < height; ++row) {
    std::uint8_t* pixel = out.mutableRow(row);
    for (int column = 0; column < width; ++column) {
      // Each chroma sample serves a 2x2 block: in a picture 6 wide, row 3, column 5 uses sample 1
      // * 3 + 2 = 5.
      const std::size_t c = static_cast<std::size_t>(row / 2) * chromaWidth + column / 2;
      const double luma = (y[static_cast<std::size_t>(row) * width + column] - yOffset) * yScale;
      const double cb = (u[c] - 128.0) * cScale;
      const double cr = (v[c] - 128.0) * cScale;
      pixel[4 * column + 0] = clampByte(luma + 2 * (1 - kb) * cb);
      pixel[4 * column + 1] = clampByte(luma - (2 * kb * (1 - kb) / kg) * cb - (2 * kr * (1 - kr) / kg) * cr);
      pixel[4 * column + 2] = clampByte(luma + 2 * (1 - kr) * cr);
      pixel[4 * column + 3] = 255;
    }
  }
  return out;
}

namespace {

// Sum of squared and of absolute differences over B, G, R; false when the sizes differ.
bool differences(const PixelFrame& a, const PixelFrame& b, double& squared, double& absolute, double& count) {
  if (a.empty() || b.empty() || a.width() != b.width() || a.height() != b.height()) return false;
  squared = absolute = 0;
  for (int row = 0; row < a.height(); ++row) {
    const std::uint8_t* pa = a.row(row);
    const std::uint8_t* pb = b.row(row);
    for (int column = 0; column < a.width(); ++column) {
      for (int channel = 0; channel < 3; ++channel) {
        const double d = static_cast<double>(pa[4 * column + channel]) - static_cast<double>(pb[4 * column + channel]);
        squared += d * d;
        absolute += std::abs(d);
      }
    }
  }
  count = 3.0 * a.width() * a.height();
  return true;
}

}  // namespace

// Decibels from the mean squared error: a difference of 1 in every channel gives 10 *
// log10(65025), about 48.1. Equal pictures give infinity, and pictures that cannot be compared
// give 0, so that a check for a minimum fails on them.
double psnr(const PixelFrame& a, const PixelFrame& b) {
  double squared = 0, absolute = 0, count = 0;
  if (!differences(a, b, squared, absolute, count)) return 0;
  if (squared == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 / (squared / count));
}

double meanAbsoluteError(const PixelFrame& a, const PixelFrame& b) {
  double squared = 0, absolute = 0, count = 0;
  if (!differences(a, b, squared, absolute, count)) return 255;
  return absolute / count;
}

// Finds local damage that an overall mean hides: in a 64x64 picture with one aligned 8x8 block off
// by 64, the mean is 1, but this gives 64 for block 8. Blocks at the right and bottom edges may be
// smaller and are averaged over the pixels they have.
double worstBlockError(const PixelFrame& a, const PixelFrame& b, int block) {
  if (a.empty() || b.empty() || a.width() != b.width() || a.height() != b.height() || block < 1) return 255;
  double worst = 0;
  for (int by = 0; by < a.height(); by += block) {
    for (int bx = 0; bx < a.width(); bx += block) {
      double sum = 0;
      int count = 0;
      for (int y = by; y < std::min(by + block, a.height()); ++y) {
        for (int x = bx; x < std::min(bx + block, a.width()); ++x) {
          for (int c = 0; c < 3; ++c) sum += std::abs(a.row(y)[4 * x + c] - b.row(y)[4 * x + c]);
          count += 3;
        }
      }
      worst = std::max(worst, sum / count);
    }
  }
  return worst;
}

}  // namespace mirava::test
