/*
 * Translates between JSON objects and the bytes exchanged with usbmuxd and lockdown. Outgoing data
 * runs from request through xml, where toPlist builds a libplist tree, to encodeMessage or
 * lockdownRequest, which put the length in front. Incoming data goes the other way: messageLength
 * or lockdownLength tells the caller how much to read, parseDictionary turns that body into JSON
 * through toJSON, and succeeded or lockdownValue picks out the result. Nothing is kept between
 * calls, and failures come back as an empty optional.
 */
#include "native/USBMuxProtocol.h"

#include <plist/plist.h>

#include <memory>
#include <string_view>

#include "platform/Utf8.h"

namespace mirava::usbmux {

namespace {

// Shared by both directions. The root has depth 0, so a value at depth 16 still converts and one
// at depth 17 fails the whole conversion.
constexpr int maxDepth = 16;

// Lets a unique_ptr own a whole tree. It must hold roots only, because freeing a node also frees
// its children.
struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Each byte is widened before its shift, so a high top byte cannot reach an int's sign bit. The
// bytes 10 00 00 00 (hex) give 16.
std::uint32_t readU32LE(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}

// Lowest byte first: 300 (hex 12C) is written as 2C 01 00 00.
void appendU32LE(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// JSON to property list: objects, arrays, texts, Booleans and non-negative integers.
plist_t toPlist(const nlohmann::json& value, int depth) {
  // Null means failure here, and each caller up the recursion frees its own container and returns
  // null too.
  if (depth > maxDepth) return nullptr;
  if (value.is_object()) {
    plist_t dict = plist_new_dict();
    for (const auto& [key, item] : value.items()) {
      plist_t child = toPlist(item, depth + 1);
      if (!child) {
        // Children already added belong to the dictionary, so this one call releases them as well.
        plist_free(dict);
        return nullptr;
      }
      plist_dict_set_item(dict, key.c_str(), child);
    }
    return dict;
  }
  if (value.is_array()) {
    plist_t array = plist_new_array();
    for (const auto& item : value) {
      plist_t child = toPlist(item, depth + 1);
      if (!child) {
        plist_free(array);
        return nullptr;
      }
      plist_array_append_item(array, child);
    }
    return array;
  }
  if (value.is_string()) return plist_new_string(value.get_ref<const std::string&>().c_str());
  if (value.is_boolean()) return plist_new_bool(value.get<bool>() ? 1 : 0);
  // A C++ literal such as the 3 in request is stored as a signed integer, hence the second test.
  // Unsigned values are accepted first, so those above the signed range are not mistaken for
  // negative ones.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    return plist_new_uint(value.get<std::uint64_t>());
  }
  // Null, negative and fractional values end here and make the whole dictionary unwritable; they
  // are not left out one by one.
  return nullptr;
}

// Property list to JSON; other node types (data, dates, reals, ...) become null.
std::optional<nlohmann::json> toJSON(plist_t node, int depth) {
  // An empty optional fails the whole document, unlike the JSON null of the default case, which
  // takes the place of just one value.
  if (!node || depth > maxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      auto object = nlohmann::json::object();
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      if (!iter) return object;
      while (true) {
        char* key = nullptr;
        plist_t item = nullptr;
        // The key is an allocated copy that must be freed on each path out of the loop body; the
        // item still belongs to the dictionary and must not be freed. A null item marks the end.
        plist_dict_next_item(node, iter, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        auto converted = key ? toJSON(item, depth + 1) : std::nullopt;
        if (!converted) {
          std::free(key);
          std::free(iter);
          return std::nullopt;
        }
        object[validUtf8(key)] = std::move(*converted);
        std::free(key);
      }
      std::free(iter);
      return object;
    }
    case PLIST_ARRAY: {
      auto array = nlohmann::json::array();
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        // The array keeps ownership of the element, so nothing is freed here.
        auto converted = toJSON(plist_array_get_item(node, i), depth + 1);
        if (!converted) return std::nullopt;
        array.push_back(std::move(*converted));
      }
      return array;
    }
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      std::string value = text ? text : "";
      std::free(text);
      return nlohmann::json(validUtf8(value));
    }
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return nlohmann::json(value);
    }
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return nlohmann::json(value != 0);
    }
    default:
      return nlohmann::json();
  }
}

}  // namespace

// The extra keys are merged last, so one with the same name replaces a default. With {"DeviceID":
// 5} as extra, the result has five keys.
nlohmann::json request(const std::string& messageType, const nlohmann::json& extra) {
  nlohmann::json dictionary = {{"MessageType", messageType},
                               {"ClientVersionString", "Mirava"},
                               {"ProgName", "Mirava"},
                               {"kLibUSBMuxVersion", 3}};
  for (const auto& [key, value] : extra.items()) dictionary[key] = value;
  return dictionary;
}

std::optional<std::string> xml(const nlohmann::json& dictionary) {
  if (!dictionary.is_object()) return std::nullopt;
  Plist root(toPlist(dictionary, 0));
  if (!root) return std::nullopt;
  char* text = nullptr;  // must be null on entry, or nothing is written
  std::uint32_t length = 0;
  plist_to_xml(root.get(), &text, &length);
  if (!text) return std::nullopt;
  // Copied by length before libplist's buffer is released below.
  std::string out(text, length);
#if MIRAVA_PLIST_MEM_FREE
  plist_mem_free(text);  // libplist 2.3 and later: one free for all its buffers
#else
  plist_to_xml_free(text);
#endif
  return out;
}

std::optional<Bytes> encodeMessage(const nlohmann::json& dictionary, std::uint32_t tag) {
  auto body = xml(dictionary);
  // The limit covers header and body together, so the largest body is 1048559 bytes. It also keeps
  // the sum within the 32-bit length field.
  if (!body || body->size() + headerSize >= maxMessageSize) return std::nullopt;
  Bytes out;
  out.reserve(headerSize + body->size());
  // The length counts the header itself: a body of 300 bytes announces 316.
  appendU32LE(out, static_cast<std::uint32_t>(headerSize + body->size()));
  appendU32LE(out, 1);  // version
  appendU32LE(out, 8);  // property list
  appendU32LE(out, tag);
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

// Looks at the length field alone, not at version, type or tag. The result includes the 16 header
// bytes, so the body still to be read is that much shorter; exactly 16 means an empty body, which
// parseDictionary refuses.
std::optional<std::uint32_t> messageLength(std::span<const std::uint8_t> header) {
  if (header.size() < headerSize) return std::nullopt;
  std::uint32_t length = readU32LE(header.data());
  if (length < headerSize || length >= maxMessageSize) return std::nullopt;
  return length;
}

namespace {

// libplist aborts on texts that hold a NUL character, and lockdown replies
// come from the device itself. So only XML is read (usbmuxd and lockdown
// answer in the form they are asked in), and never with a NUL byte or a
// character reference that could decode to one.
bool safeXML(std::string_view text) {
  // A binary property list begins with "bplist", so it fails the '<' test. The search for "&#"
  // also turns away harmless references such as "&#65;", while named ones such as "&amp;" pass.
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '<') return false;
  return text.find('\0') == std::string_view::npos && text.find("&#") == std::string_view::npos;
}

}  // namespace

std::optional<nlohmann::json> parseDictionary(std::span<const std::uint8_t> body) {
  if (body.empty() || body.size() >= maxMessageSize) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (!safeXML(text)) return std::nullopt;
  plist_t node = nullptr;
  plist_from_xml(text.data(), static_cast<std::uint32_t>(text.size()), &node);
  // Takes ownership before the root's type is checked, so a tree with another root is freed too.
  Plist root(node);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  return toJSON(root.get(), 0);
}

// A missing "Number", or the text "0", counts as failure.
bool succeeded(const nlohmann::json& reply) {
  auto number = reply.find("Number");
  return number != reply.end() && number->is_number_integer() && number->get<std::int64_t>() == 0;
}

std::optional<Bytes> lockdownRequest(const std::string& key) {
  auto body = xml({{"Label", "Mirava"}, {"Request", "GetValue"}, {"Key", key}});
  if (!body || body->size() >= maxMessageSize) return std::nullopt;
  Bytes out;
  // Unlike usbmuxd's length, this one leaves out its own four bytes: a body of 250 bytes is
  // preceded by 00 00 00 FA.
  appendU32BE(out, static_cast<std::uint32_t>(body->size()));
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

std::optional<std::uint32_t> lockdownLength(std::span<const std::uint8_t> prefix) {
  if (prefix.size() < 4) return std::nullopt;
  std::uint32_t length = readU32BE(prefix.data());
  if (length < 1 || length >= maxMessageSize) return std::nullopt;
  return length;
}

// A missing, non-text or empty value all give nothing, so a caller that gets a text can rely on it
// not being empty.
std::optional<std::string> lockdownValue(const nlohmann::json& reply) {
  auto value = reply.find("Value");
  if (value == reply.end() || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace mirava::usbmux
