/*
 * Writes the picture data last and without a total length, so a reader takes it as everything up
 * to the payload's end.
 */
#include "model/WireFrame.h"

#include <cstdint>
#include <limits>

namespace mirava {

namespace {

void appendParameterSet(Bytes& out, const Bytes& set) {
  // The cast loses nothing because encoded() has already refused longer sets.
  appendU16BE(out, static_cast<std::uint16_t>(set.size()));
  out.insert(out.end(), set.begin(), set.end());
}

}  // namespace

Bytes WireFrame::encoded() const {
  constexpr std::size_t maxSet = std::numeric_limits<std::uint16_t>::max();
  if (keyframe && (sps.size() > maxSet || pps.size() > maxSet)) return {};
  Bytes out;
  // The 4 counts the two 16-bit length fields.
  out.reserve(1 + (keyframe ? 4 + sps.size() + pps.size() : 0) + avcc.size());
  out.push_back(keyframe ? 1 : 0);
  if (keyframe) {
    appendParameterSet(out, sps);
    appendParameterSet(out, pps);
  }
  out.insert(out.end(), avcc.begin(), avcc.end());
  return out;
}

}  // namespace mirava
