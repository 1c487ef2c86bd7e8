// Feeds arbitrary bytes to the reassembler, once whole and once in chunks whose
// sizes come from the input, and checks that both give the same messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "model/Wire.h"

using namespace mirava;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 17 + 1;
  std::span<const std::uint8_t> stream(data + 1, size - 1);

  WireParser whole;
  auto expected = whole.feed(stream);

  WireParser chunked;
  std::vector<WireMessage> got;
  bool failed = false;
  for (std::size_t at = 0; at < stream.size() && !failed; at += step) {
    auto part = chunked.feed(stream.subspan(at, std::min(step, stream.size() - at)));
    if (!part) {
      failed = true;
    } else {
      got.insert(got.end(), part->begin(), part->end());
    }
  }
  if (expected.has_value() == failed) std::abort();
  if (expected) {
    if (*expected != got) std::abort();
    // Framing what was read and reading it again gives the same messages.
    Bytes again;
    for (const auto& message : *expected) {
      auto framed = wireMessage(message.type, message.payload);
      again.insert(again.end(), framed.begin(), framed.end());
    }
    WireParser reread;
    auto second = reread.feed(again);
    if (!second || *second != *expected) std::abort();
  }
  return 0;
}
