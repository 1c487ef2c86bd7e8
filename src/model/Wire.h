#pragma once
// The native protocol's framing: service constants, message type codes, the
// framer and the per-connection reassembler. wireMessage() is pure and may be
// called from any thread; each WireParser belongs to one connection and is fed
// by one reader at a time (its owner serialises the calls).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "model/Bytes.h"

namespace mirava {

inline constexpr std::string_view nativeServiceType = "_mirava._tcp";
inline constexpr std::uint16_t nativePort = 57576;
inline constexpr std::uint16_t usbPort = 57577;
// Largest payload accepted from a peer; a length equal to it is still accepted.
inline constexpr std::int64_t maxWirePayload = 8388608;

enum class WireType : std::uint8_t {
  hello = 1,
  requestKey = 2,
  frame = 3,
  error = 4,
  ready = 5,
  ack = 8,
  hostInfo = 7,
  ping = 6,
  device = 9,
  pong = 10,
  videoStatus = 11,
  approvalPending = 12,
  hostIdentity = 13,
  rejection = 14,
  setZoom = 16,
  zoomViewport = 15,
};

// Nothing for codes 0 and 17...255, which the system does not know.
std::optional<WireType> wireTypeFromCode(std::uint8_t code);
constexpr std::uint8_t code(WireType type) { return static_cast<std::uint8_t>(type); }

// Type code, payload length (32-bit big-endian), payload; built in one buffer.
// A payload of 4 GiB or more cannot be framed and gives an empty result.
Bytes wireMessage(WireType type, std::span<const std::uint8_t> payload);
Bytes wireMessage(WireType type, std::string_view payload);

struct WireMessage {
  WireType type;
  Bytes payload;

  bool operator==(const WireMessage&) const = default;
};

class WireParser {
 public:
  // Takes the next chunk (any size) and returns the messages it completes, in
  // order, skipping those of unknown type. Nothing when a declared length
  // exceeds maxWirePayload, before any of its payload arrives; the connection
  // must then be closed.
  std::optional<std::vector<WireMessage>> feed(std::span<const std::uint8_t> chunk);
  // Bytes held of a message not yet complete: what of it has arrived, never
  // the length its header announces (the buffer holding them grows
  // geometrically, so its memory is at most twice this).
  std::size_t heldBytes() const { return header_.size() + payload_.size(); }

 private:
  // Each payload is copied once, straight from the chunks into the message it
  // belongs to; only a header split between chunks is held apart. So there is
  // no shared buffer whose front would have to be erased.
  Bytes header_;                  // the first bytes of a header split between chunks
  bool inPayload_ = false;        // a header was read; its payload is arriving
  std::optional<WireType> type_;  // that message's type; none when it is skipped
  std::uint32_t remaining_ = 0;   // payload bytes still to come
  Bytes payload_;
};

}  // namespace mirava
