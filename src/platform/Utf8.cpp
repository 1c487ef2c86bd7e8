/*
 * Copies text sequence by sequence, taking the expected length from the lead byte and then
 * checking the bytes that follow it. The overload for bytes only views them as characters and
 * calls the first.
 */
#include "platform/Utf8.h"

namespace mirava {

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto continuation = [&](std::size_t k) { return k < text.size() && (at(k) & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = at(i);
    std::size_t length = 0;
    if (lead < 0x80) {
      // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so these
      // and stray continuation bytes keep length 0.
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    }
    bool valid = length > 0;
    for (std::size_t k = 1; valid && k < length; ++k) valid = continuation(i + k);
    if (valid && length == 3) {
      unsigned char second = at(i + 1);
      valid = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second > 0x9F);
    }
    if (valid && length == 4) {
      unsigned char second = at(i + 1);
      valid = !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second > 0x8F);
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      // Only one byte is passed, so what follows is examined afresh: E2 82 41 becomes two
      // replacement characters and then the letter A.
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

std::string validUtf8(std::span<const std::uint8_t> bytes) {
  return validUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace mirava
