#pragma once
// The test peer's video decoder: takes the WireFrames the Mac sends (SPS and
// PPS on key frames, AVCC data) and decodes them with libavcodec the way the
// iPad does: parameter sets become an avcC record, pictures go in as
// length-prefixed NAL units. One decoder per stream, used from one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/Bytes.h"
#include "model/WireFrame.h"
#include "platform/PixelFrame.h"

namespace mirava::test {

// A decoded 4:2:0 picture with its planes tightly packed, and the colour
// description the stream signalled (H.264 VUI codes; 2 means unspecified).
struct DecodedPicture {
  int width = 0;
  int height = 0;
  Bytes y;  // width x height
  Bytes u;  // ((width + 1) / 2) x ((height + 1) / 2)
  Bytes v;
  bool fullRange = false;
  int matrix = 2;
  int primaries = 2;
  int transfer = 2;
  bool keyframe = false;

  // BGRA by the signalled matrix and range (BT.601 unless BT.709 is signalled).
  PixelFrame toBGRA() const;
};

// The NAL units of an AVCC buffer (4-byte big-endian lengths); empty when the
// lengths do not add up to the buffer exactly or a unit is empty.
std::optional<std::vector<Bytes>> splitAVCC(const Bytes& avcc);

// What the SPS says about the stream.
struct SequenceInfo {
  int profile = 0;  // profile_idc: 66 Baseline, 77 Main, 100 High
  int constraints = 0;
  int level = 0;
};
std::optional<SequenceInfo> sequenceInfo(const Bytes& sps);

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Empty when the frame cannot be decoded: a delta frame before any key
  // frame, broken AVCC lengths, or data libavcodec rejects.
  std::optional<DecodedPicture> decode(const WireFrame& frame);

 private:
  struct Context;
  bool open(const Bytes& sps, const Bytes& pps);
  std::unique_ptr<Context> context_;
  Bytes sps_;
  Bytes pps_;
};

// Peak signal-to-noise ratio over the B, G and R bytes of two pictures of the
// same size, in dB (infinity when identical, 0 when the sizes differ).
double psnr(const PixelFrame& a, const PixelFrame& b);
// Mean absolute difference per B, G, R byte (255 when the sizes differ).
double meanAbsoluteError(const PixelFrame& a, const PixelFrame& b);
// The largest mean absolute difference per B, G, R byte over the blocks of
// `block` x `block` pixels (255 when the sizes differ): a small part left
// stale shows here where a whole-picture figure would hide it.
double worstBlockError(const PixelFrame& a, const PixelFrame& b, int block = 16);

}  // namespace mirava::test
