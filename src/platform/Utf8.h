#pragma once
// Text that came from outside (a peer, a daemon, the system) made fit to
// store and send: JSON and the wire carry UTF-8 only, and one malformed byte
// must not make a whole save or message fail. Plain function; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mirava {

// `text` with every malformed UTF-8 sequence (stray or missing continuation
// bytes, overlong forms, surrogates, values past U+10FFFF) replaced by U+FFFD,
// one per offending byte; valid text comes back unchanged.
std::string validUtf8(std::string_view text);
// The same for bytes received (a message payload).
std::string validUtf8(std::span<const std::uint8_t> bytes);

}  // namespace mirava
