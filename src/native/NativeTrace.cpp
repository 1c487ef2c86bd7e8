/*
 * Replaces the control characters in a text, puts the fixed prefix before it and hands it to the
 * shared trace, foldable or not.
 */
#include "native/NativeTrace.h"

#include "platform/Trace.h"

namespace mirava {

std::string traceSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Made unsigned because a signed char is negative from 0x80 up and would pass the test below.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';  // U+0080...U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void nativeTrace(std::string_view text) { trace("Mirava native: " + traceSafe(text)); }

void nativeTraceUnfolded(std::string_view text) { traceUnfolded("Mirava native: " + traceSafe(text)); }

}  // namespace mirava
