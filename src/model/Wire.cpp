/*
 * Frames outgoing messages and rebuilds incoming ones from chunks cut at any point. feed()
 * alternates between reading a header and collecting its payload, and keeps its position in the
 * members between calls, so chunks must arrive in stream order. A payload of unknown type is
 * counted off without being kept, which leaves the parser at the next header.
 */
#include "model/Wire.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace mirava {

namespace {

constexpr std::size_t headerSize = 5;

}  // namespace

std::optional<WireType> wireTypeFromCode(std::uint8_t value) {
  // The codes 1 to 16 are all declared, so the cast gives a named case; a new code needs this
  // bound raised too.
  if (value < 1 || value > 16) return std::nullopt;
  return static_cast<WireType>(value);
}

Bytes wireMessage(WireType type, std::span<const std::uint8_t> payload) {
  // Nothing rather than a message whose length field would be truncated.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return {};
  Bytes message;
  message.reserve(payload.size() + headerSize);
  message.push_back(code(type));
  appendU32BE(message, static_cast<std::uint32_t>(payload.size()));
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

Bytes wireMessage(WireType type, std::string_view payload) {
  return wireMessage(type, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

std::optional<std::vector<WireMessage>> WireParser::feed(std::span<const std::uint8_t> chunk) {
  std::vector<WireMessage> messages;
  std::size_t at = 0;
  for (;;) {
    if (inPayload_) {
      // For a zero length, take is 0 and the message completes at once, even when the chunk ended
      // with its header.
      const std::size_t take = std::min<std::size_t>(remaining_, chunk.size() - at);
      if (type_) payload_.insert(payload_.end(), chunk.begin() + at, chunk.begin() + at + take);
      at += take;
      remaining_ -= static_cast<std::uint32_t>(take);
      if (remaining_ > 0) break;
      if (type_) messages.push_back(WireMessage{*type_, std::move(payload_)});
      payload_ = Bytes();
      inPayload_ = false;
      continue;
    }
    std::uint8_t header[headerSize];
    const std::size_t available = chunk.size() - at;
    if (header_.empty() && available >= headerSize) {
      std::memcpy(header, chunk.data() + at, headerSize);
      at += headerSize;
    } else {
      // With two header bytes held, up to three more are taken. At the end of a chunk this takes
      // nothing and the loop stops below.
      const std::size_t take = std::min(headerSize - header_.size(), available);
      header_.insert(header_.end(), chunk.begin() + at, chunk.begin() + at + take);
      at += take;
      if (header_.size() < headerSize) break;
      std::memcpy(header, header_.data(), headerSize);
      header_.clear();
    }
    const std::uint32_t length = readU32BE(header + 1);
    if (length > maxWirePayload) return std::nullopt;
    type_ = wireTypeFromCode(header[0]);
    remaining_ = length;
    inPayload_ = true;
    // Nothing is reserved for the announced length: the buffer grows as the
    // bytes come, so a header alone costs a peer's connection nothing.
  }
  return messages;
}

}  // namespace mirava
