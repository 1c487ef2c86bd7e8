#pragma once
// Secure random bytes from the kernel (getrandom). Empty when the kernel
// cannot supply them, which callers treat as a failed operation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirava {

std::optional<std::vector<std::uint8_t>> secureRandomBytes(std::size_t count);
// `count` random bytes as 2*count lowercase hexadecimal characters.
std::optional<std::string> secureRandomHex(std::size_t count);

}  // namespace mirava
