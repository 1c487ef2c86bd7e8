/*
 * Draws bytes from the kernel and writes them as hexadecimal or UUID text, passing a failure on as
 * an empty optional instead of a partial result.
 */
#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>

namespace mirava {

std::optional<std::vector<std::uint8_t>> secureRandomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    // One call may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what is filled.
    ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::optional<std::string> secureRandomHex(std::size_t count) {
  auto bytes = secureRandomBytes(count);
  if (!bytes) return std::nullopt;
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (auto b : *bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0xF]);
  }
  return text;
}

std::optional<std::string> randomUUID(const RandomSource& source) {
  // Calling an empty std::function would throw, so it counts as a failed source.
  auto bytes = source ? source(16) : std::nullopt;
  if (!bytes || bytes->size() != 16) return std::nullopt;
  auto& b = *bytes;
  // The high nibble becomes the version, 0xAB turning into 0x4B; below, the top two bits become
  // 10, 0xFF turning into 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[b[i] >> 4];
    text += digits[b[i] & 0x0F];
  }
  return text;
}

}  // namespace mirava
