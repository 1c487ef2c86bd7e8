#pragma once
// One encoded H.264 picture and its `frame` payload. Built on the encoder's
// thread and framed once for every receiving connection; a plain value.

#include "model/Bytes.h"

namespace mirava {

struct WireFrame {
  bool keyframe = false;  // decodes without any earlier picture
  Bytes sps;              // sequence parameter set, no start code or length; key frames only
  Bytes pps;              // picture parameter set, likewise
  Bytes avcc;             // the picture's NAL units, each preceded by its length

  // Flags byte (bit 0: key frame); for key frames the SPS and PPS, each after
  // its 16-bit big-endian length; then the AVCC data. Non-key frames carry no
  // parameter sets. A parameter set longer than 65535 bytes cannot be framed
  // and gives an empty result rather than a truncated length.
  Bytes encoded() const;

  bool operator==(const WireFrame&) const = default;
};

}  // namespace mirava
