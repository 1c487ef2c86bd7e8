#pragma once
// The usbmuxd wire format and the lockdown query, as plain functions over
// bytes: a 16-byte little-endian header (length, version 1, type 8 = property
// list, tag) before an XML property list, and for lockdown a 32-bit
// big-endian length before each property list. Dictionaries are handled as
// JSON objects (texts, integers, Booleans, nested objects and arrays). The
// decoders never trust a length beyond its limit. Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "model/Bytes.h"

namespace mirava::usbmux {

inline constexpr std::size_t headerSize = 16;
// Whole messages (header included) and lockdown bodies must stay below this.
inline constexpr std::uint32_t maxMessageSize = 1048576;
inline constexpr std::uint16_t lockdownPort = 62078;

enum Tag : std::uint32_t { listenTag = 1, tunnelTag = 2, lockdownTag = 3 };

// usbmuxd takes ports in network byte order inside a little-endian integer.
constexpr std::uint16_t swappedPort(std::uint16_t port) {
  return static_cast<std::uint16_t>((port >> 8) | (port << 8));
}

// {"MessageType", "ClientVersionString": "Mirava", "ProgName": "Mirava",
// "kLibUSBMuxVersion": 3} merged with the extra keys.
nlohmann::json request(const std::string& messageType, const nlohmann::json& extra = nlohmann::json::object());

// The dictionary as an XML property list; nothing when it cannot be written.
std::optional<std::string> xml(const nlohmann::json& dictionary);
// Header and body of one message to usbmuxd.
std::optional<Bytes> encodeMessage(const nlohmann::json& dictionary, std::uint32_t tag);
// The total length a header announces; nothing below 16 or at 1 MiB and above.
std::optional<std::uint32_t> messageLength(std::span<const std::uint8_t> header);
// A property list (any format) whose root is a dictionary with text keys.
std::optional<nlohmann::json> parseDictionary(std::span<const std::uint8_t> body);
// usbmuxd's answer to Listen or Connect: "Number" is the integer 0.
bool succeeded(const nlohmann::json& reply);

// {"Label": "Mirava", "Request": "GetValue", "Key": key} with its length prefix.
std::optional<Bytes> lockdownRequest(const std::string& key);
// A lockdown reply's announced length: at least 1, below 1 MiB.
std::optional<std::uint32_t> lockdownLength(std::span<const std::uint8_t> prefix);
// The reply's "Value" when it is non-empty text.
std::optional<std::string> lockdownValue(const nlohmann::json& reply);

}  // namespace mirava::usbmux
