#pragma once
// Secure random bytes from the kernel (getrandom). Empty when the kernel
// cannot supply them, which callers treat as a failed operation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirava {

std::optional<std::vector<std::uint8_t>> secureRandomBytes(std::size_t count);
// `count` random bytes as 2*count lowercase hexadecimal characters.
std::optional<std::string> secureRandomHex(std::size_t count);

// Where random bytes come from; secureRandomBytes unless a test injects a source.
using RandomSource = std::function<std::optional<std::vector<std::uint8_t>>(std::size_t count)>;
// A random (version 4) UUID in canonical upper-case text; nothing when the
// source fails, never a fixed id.
std::optional<std::string> randomUUID(const RandomSource& source = secureRandomBytes);

}  // namespace mirava
