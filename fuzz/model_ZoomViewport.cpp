// Arbitrary `zoomViewport` payloads: a viewport read must satisfy its invariant
// and encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "model/ZoomViewport.h"

using namespace mirava;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> payload(data, size);
  auto viewport = ZoomViewport::parse(payload);
  if (!viewport) return 0;
  if (!(viewport->left() < viewport->right() && viewport->right() <= ZoomViewport::units &&
        viewport->top() < viewport->bottom() && viewport->bottom() <= ZoomViewport::units))
    std::abort();
  auto bytes = viewport->encoded();
  if (!std::equal(bytes.begin(), bytes.end(), payload.begin(), payload.end())) std::abort();
  return 0;
}
