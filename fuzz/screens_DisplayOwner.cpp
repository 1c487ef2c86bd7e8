// Arbitrary bytes read as a display's owner mark (any X client can write
// one); whatever reads must write the same text back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "screens/DisplayOwner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto owner = mirava::DisplayOwner::parse(text);
  if (owner && owner->text() != text) std::abort();
  return 0;
}
