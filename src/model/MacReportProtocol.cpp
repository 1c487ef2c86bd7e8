/*
 * Turns JSON descriptions of iPads into checked Device records, builds the JSON body of a report,
 * and judges the reply to it. Incoming bytes are parsed, then decoded, where only presence and
 * JSON types are checked, then validated by Device::isValid(), and last the id gets its stored
 * letter case. A report goes the other way: requestBody() applies the device rules and those tying
 * usage to the devices, and only then encodes with toJSON() and measures the result. A decoded
 * record may therefore still break the rules, and toJSON() checks nothing itself.
 */
#include "model/MacReportProtocol.h"

#include "model/JsonRead.h"
#include "platform/BoundedJson.h"

#include <utility>

namespace mirava::MacReportProtocol {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- text rules -------------------------------------------------------------

// Decodes UTF-8 into scalars; false on malformed input (overlong forms,
// surrogates and values past U+10FFFF included).
template <class F>
bool forEachScalar(std::string_view text, F&& visit) {
  // Scalars are handed to visit as they are decoded, so on a false result the visitor has already
  // seen those before the bad byte. Callers must weigh the result before anything they gathered.
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    char32_t scalar = 0;
    std::size_t length = 0;
    if (byte < 0x80) {
      scalar = byte;
      length = 1;
    } else if ((byte & 0xE0) == 0xC0) {
      scalar = byte & 0x1F;
      length = 2;
    } else if ((byte & 0xF0) == 0xE0) {
      scalar = byte & 0x0F;
      length = 3;
    } else if ((byte & 0xF8) == 0xF0) {
      scalar = byte & 0x07;
      length = 4;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below reads its
    // continuation bytes.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: for E2 82 AC the lead gives 0x2, then 0x82, then
      // 0x20AC.
      scalar = (scalar << 6) | (next & 0x3F);
    }
    // Indexed by sequence length, the least scalar that needs that many bytes. C0 80 decodes to 0
    // with length 2, below 0x80, and is refused as overlong. The upper bound is needed too, since
    // four bytes can carry values up to 0x1FFFFF.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (scalar < smallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
      return false;
    visit(scalar);
    i += length;
  }
  return true;
}

// White space and line breaks as trimming sees them: the Unicode separators
// (Zs, Zl, Zp), the C0 format characters U+0009...U+000D and U+0085.
bool isTrimmable(char32_t c) {
  // U+200B is not in the set, so a text made only of it counts as having substance in text().
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Plain text: something besides white space, at most `max` UTF-16 code units,
// no control character below U+0020 and no U+007F.
bool text(std::string_view value, std::size_t max) {
  // The visitor cannot stop the walk, so it only records what it finds and the verdict falls at
  // the end. Length is counted in UTF-16 units, not bytes: 64 scalars above U+FFFF make 128 units
  // and just fit a limit of 128.
  std::size_t units = 0;
  bool substance = false;
  bool clean = true;
  bool wellFormed = forEachScalar(value, [&](char32_t c) {
    units += c >= 0x10000 ? 2 : 1;
    if (c < 0x20 || c == 0x7F) clean = false;
    if (!isTrimmable(c)) substance = true;
  });
  return wellFormed && clean && substance && units <= max;
}

// An empty name passes like a missing one, but a name of blanks alone is refused by text().
bool validName(const std::optional<std::string>& name) {
  return !name || name->empty() || text(*name, 128);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Dot-separated groups of ASCII digits: between 1 and maxGroups groups of
// 1 to maxDigits digits, nothing else.
bool dottedNumbers(std::string_view value, std::size_t maxGroups, std::size_t maxDigits) {
  std::size_t groups = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = value.find('.', start);
    // For "17.4" the groups are "17" and "4". After a trailing dot, as in "17.", start equals the
    // size, which substr() still allows, and the empty group is refused.
    std::string_view group = value.substr(start, end == std::string_view::npos ? value.npos : end - start);
    if (group.empty() || group.size() > maxDigits) return false;
    for (char c : group)
      if (!isDigit(c)) return false;
    if (++groups > maxGroups) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// "^[0-9]{1,3}(?:\.[0-9]{1,3}){0,2}$"
bool osVersion(std::string_view value) { return dottedNumbers(value, 3, 3); }

// "^[0-9]{1,6}(?:\.[0-9]{1,6}){0,3}(?:[-+][0-9A-Za-z.-]{1,32})?$". The
// numbers hold no "-" or "+", so the suffix starts at the first of them.
bool appVersion(std::string_view value) {
  // "1.2.3-beta.1" is cut at 5 into "1.2.3" and "beta.1". Without a suffix cut is npos and the
  // whole text must be numbers. A "+" within the suffix, as in "1.0-rc+5", is refused.
  std::size_t cut = value.find_first_of("-+");
  if (!dottedNumbers(value.substr(0, cut), 4, 6)) return false;
  if (cut == std::string_view::npos) return true;
  std::string_view suffix = value.substr(cut + 1);
  if (suffix.empty() || suffix.size() > 32) return false;
  for (char c : suffix) {
    bool allowed = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// True for an empty text, so callers must check the length themselves.
bool allHex(std::string_view value) {
  for (char c : value)
    if (!isHex(c)) return false;
  return true;
}

// "^[0-9a-fA-F]{40}$", not forty "0".
bool validUDID(std::string_view value) {
  return value.size() == 40 && allHex(value) && value.find_first_not_of('0') != std::string_view::npos;
}

// The caller picks the version pattern, osVersion for systems and appVersion for applications. The
// build must be non-blank text in both cases.
bool validSoftware(const Software& software, bool (*versionRule)(std::string_view)) {
  return versionRule(software.version) && text(software.build, 64);
}

// All bounds are inclusive. A scale that is not a number fails both comparisons and is refused.
bool validScreen(const Screen& screen) {
  return screen.width >= 1 && screen.width <= 65536 && screen.height >= 1 && screen.height <= 65536 &&
         screen.scale >= 0.1 && screen.scale <= 8.0;
}

// The hardware rule, the first failure deciding.
bool valid(const Hardware& hardware, bool mac) {
  // The mac flag turns two rules around: a Mac may have no screens but must name its CPU model,
  // while an iPad needs at least one screen and may leave the CPU model out.
  if (!text(hardware.model, 64) || !text(hardware.architecture, 64)) return false;
  if (hardware.cpuCores < 1 || hardware.cpuCores > 1024) return false;
  if (hardware.memoryBytes < 1 || hardware.memoryBytes > 9007199254740991ULL) return false;
  if (hardware.screens.size() > 16 || (!mac && hardware.screens.empty())) return false;
  for (const Screen& screen : hardware.screens)
    if (!validScreen(screen)) return false;
  if (hardware.cpuModel) return text(*hardware.cpuModel, 128);
  return !mac;
}

// Changes ASCII letters only and ignores the locale, so the result is the same on every machine
// and the length stays as it was.
std::string lowercased(std::string value) {
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return value;
}

std::string uppercased(std::string value) {
  for (char& c : value)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return value;
}

// ---- decoding helpers -------------------------------------------------------

// Required members: missing, null or of another type gives nothing.
std::optional<std::string> stringMember(const json& object, const char* key) {
  const json* value = mirava::json::member(object, key);
  return value ? mirava::json::readString(*value) : std::nullopt;
}

std::optional<std::int64_t> int64Member(const json& object, const char* key) {
  const json* value = mirava::json::member(object, key);
  return value ? mirava::json::readInt<std::int64_t>(*value) : std::nullopt;
}

std::optional<std::uint64_t> uint64Member(const json& object, const char* key) {
  const json* value = mirava::json::member(object, key);
  if (!value) return std::nullopt;
  // Unsigned numbers are read directly, because the signed read below would refuse those above the
  // int64 maximum. That read then serves the remaining forms, such as a whole floating-point
  // number, and negative values are turned away.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  auto number = mirava::json::readInt<std::int64_t>(*value);
  if (!number || *number < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*number);
}

std::optional<double> doubleMember(const json& object, const char* key) {
  const json* value = mirava::json::member(object, key);
  return value ? mirava::json::readDouble(*value) : std::nullopt;
}

template <class E>
std::optional<E> enumMember(const json& object, const char* key) {
  const json* value = mirava::json::member(object, key);
  return value ? mirava::json::readEnum<E>(*value) : std::nullopt;
}

// Optional members: missing and null both mean absent; a value of another
// type is an error (false).
bool optionalStringMember(const json& object, const char* key, std::optional<std::string>& out) {
  // Cleared first, so out holds nothing both for an absent member and after an error; only the
  // result tells the two apart.
  out.reset();
  const json* value = mirava::json::member(object, key);
  if (!value) return true;
  out = mirava::json::readString(*value);
  return out.has_value();
}

}  // namespace

// ---- encoding -----------------------------------------------------------------

ordered_json toJSON(const Screen& value) {
  // ordered_json keeps insertion order, so the order of these statements, here and in the
  // functions below, is the member order in the body.
  ordered_json out = ordered_json::object();
  out["width"] = value.width;
  out["height"] = value.height;
  out["scale"] = value.scale;
  return out;
}

ordered_json toJSON(const Software& value) {
  ordered_json out = ordered_json::object();
  out["version"] = value.version;
  out["build"] = value.build;
  return out;
}

ordered_json toJSON(const Hardware& value) {
  ordered_json out = ordered_json::object();
  out["model"] = value.model;
  out["architecture"] = value.architecture;
  out["screens"] = toJSON(value.screens);
  if (value.cpuModel) out["cpu_model"] = *value.cpuModel;
  out["cpu_cores"] = value.cpuCores;
  out["memory_bytes"] = value.memoryBytes;
  return out;
}

ordered_json toJSON(const Mac& value) {
  ordered_json out = ordered_json::object();
  out["hardware_uuid"] = value.hardwareUUID;
  if (value.name) out["name"] = *value.name;
  out["hardware"] = toJSON(value.hardware);
  out["os"] = toJSON(value.os);
  out["app"] = toJSON(value.app);
  return out;
}

ordered_json toJSON(const Usage& value) {
  ordered_json out = ordered_json::object();
  out["stage"] = value.stage;
  out["connection"] = toString(value.connection);
  out["display"] = toString(value.display);
  out["screen_permission"] = toString(value.screenPermission);
  return out;
}

ordered_json toJSON(const Device& value) {
  ordered_json out = ordered_json::object();
  out["id_type"] = toString(value.idType);
  out["id"] = value.id;
  if (value.name) out["name"] = *value.name;
  out["hardware"] = toJSON(value.hardware);
  out["os"] = toJSON(value.os);
  // Written as null rather than left out, because parseDevice() refuses a document without the
  // member. Both branches need one type, hence the explicit ordered_json.
  out["app"] = value.app ? toJSON(*value.app) : ordered_json(nullptr);
  out["connection"] = toString(value.connection);
  out["app_verified"] = value.appVerified;
  return out;
}

ordered_json toJSON(const Report& value) {
  ordered_json out = ordered_json::object();
  out["mac"] = toJSON(value.mac);
  out["usage"] = toJSON(value.usage);
  out["devices"] = toJSON(value.devices);
  return out;
}

// ---- decoding -----------------------------------------------------------------

std::optional<Screen> decodeScreen(const json& json) {
  if (!json.is_object()) return std::nullopt;
  auto width = int64Member(json, "width");
  auto height = int64Member(json, "height");
  auto scale = doubleMember(json, "scale");
  if (!width || !height || !scale) return std::nullopt;
  // Filled by position: width and height share a type, so swapping them would still compile.
  return Screen{*width, *height, *scale};
}

std::optional<Software> decodeSoftware(const json& json) {
  if (!json.is_object()) return std::nullopt;
  auto version = stringMember(json, "version");
  auto build = stringMember(json, "build");
  if (!version || !build) return std::nullopt;
  return Software{std::move(*version), std::move(*build)};
}

std::optional<Hardware> decodeHardware(const json& json) {
  if (!json.is_object()) return std::nullopt;
  Hardware out;
  auto model = stringMember(json, "model");
  auto architecture = stringMember(json, "architecture");
  // The parameter hides the json alias inside this body, so the type is spelled out in full.
  const nlohmann::json* screens = mirava::json::member(json, "screens");
  auto cores = int64Member(json, "cpu_cores");
  auto memory = uint64Member(json, "memory_bytes");
  // An empty screens array passes here; whether it is allowed depends on the kind of machine and
  // is decided by valid().
  if (!model || !architecture || !screens || !screens->is_array() || !cores || !memory) return std::nullopt;
  if (!optionalStringMember(json, "cpu_model", out.cpuModel)) return std::nullopt;
  for (const auto& item : *screens) {
    auto screen = decodeScreen(item);
    if (!screen) return std::nullopt;
    out.screens.push_back(*screen);
  }
  out.model = std::move(*model);
  out.architecture = std::move(*architecture);
  out.cpuCores = *cores;
  out.memoryBytes = *memory;
  return out;
}

std::optional<Usage> decodeUsage(const json& json) {
  if (!json.is_object()) return std::nullopt;
  auto stage = int64Member(json, "stage");
  auto connection = enumMember<Connection>(json, "connection");
  auto display = enumMember<Display>(json, "display");
  auto permission = enumMember<Permission>(json, "screen_permission");
  if (!stage || !connection || !display || !permission) return std::nullopt;
  // Follows the field order of Usage, where the permission comes before the connection, unlike the
  // reading order above.
  return Usage{*stage, *permission, *connection, *display};
}

std::optional<Device> decodeDevice(const json& json) {
  if (!json.is_object()) return std::nullopt;
  Device out;
  auto idType = enumMember<IDType>(json, "id_type");
  const nlohmann::json* verifiedValue = mirava::json::member(json, "app_verified");
  auto verified = verifiedValue ? mirava::json::readBool(*verifiedValue) : std::nullopt;
  auto id = stringMember(json, "id");
  // Tests whether app_verified was read, not its value: false is accepted, a missing member is
  // not.
  if (!idType || !verified || !id) return std::nullopt;
  if (!optionalStringMember(json, "name", out.name)) return std::nullopt;
  const nlohmann::json* hardware = mirava::json::member(json, "hardware");
  const nlohmann::json* os = mirava::json::member(json, "os");
  if (!hardware || !os) return std::nullopt;
  auto decodedHardware = decodeHardware(*hardware);
  auto decodedOS = decodeSoftware(*os);
  if (!decodedHardware || !decodedOS) return std::nullopt;
  // Missing and null both leave out.app empty here; parseDevice() tells them apart beforehand.
  if (const nlohmann::json* app = mirava::json::member(json, "app")) {
    out.app = decodeSoftware(*app);
    if (!out.app) return std::nullopt;
  }
  auto connection = enumMember<DeviceConnection>(json, "connection");
  if (!connection) return std::nullopt;
  out.idType = *idType;
  out.id = std::move(*id);
  out.hardware = std::move(*decodedHardware);
  out.os = std::move(*decodedOS);
  out.connection = *connection;
  out.appVerified = *verified;
  return out;
}

// ---- rules ----------------------------------------------------------------------

bool validUUID(std::string_view value) {
  // 32 hexadecimal digits and 4 dashes make 36 characters, with the dashes at 8, 13, 18 and 23.
  // The version digits inside the UUID are not checked.
  if (value.size() != 36) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? value[i] != '-' : !isHex(value[i])) return false;
  }
  return value != "00000000-0000-0000-0000-000000000000";
}

// Lowercasing lets requestBody() recognise one iPad even when two records write its id in
// different case.
std::string Device::identity() const {
  return std::string(toString(idType)) + ":" + lowercased(id);
}

// For a device that passes isValid(), true here also means app is present, as a verified udid
// device without one is invalid.
bool Device::isUSBVerification() const {
  return idType == IDType::udid && connection == DeviceConnection::usb && appVerified;
}

bool Device::isValid() const {
  // Must come before the major version is computed below, which relies on the text holding only
  // digits and dots.
  if (!validSoftware(os, osVersion)) return false;
  if (!valid(hardware, false)) return false;
  if (!validName(name)) return false;
  // The OS version pattern allows at most three digits before the first dot.
  int major = 0;
  // For "12.5.7" this gives 1, then 12, and stops at the dot, so the id must be a udid; "13" gives
  // 13 and calls for an idfv.
  for (char c : os.version) {
    if (c == '.') break;
    major = major * 10 + (c - '0');
  }
  if (idType != (major <= 12 ? IDType::udid : IDType::idfv)) return false;
  if (idType == IDType::udid) {
    if (!validUDID(id)) return false;
    // A udid device may come without its app, but then it cannot be verified.
    if (!app) return !appVerified;
  } else {
    if (!validUUID(id) || !app) return false;
  }
  // Both branches above have returned when app is empty, so there is a value to read here.
  return validSoftware(*app, appVersion);
}

std::optional<Device> parseDevice(std::string_view bytes) {
  auto parsed = parseBoundedJson(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& document = *parsed;
  // Asked of the document itself, since member() treats null as missing: an explicit null is
  // allowed, an absent "app" is not.
  if (!document.contains("app")) return std::nullopt;
  auto device = decodeDevice(document);
  if (!device || !device->isValid()) return std::nullopt;
  // The rules accept either case, so this can follow them; changing the case leaves the id valid.
  device->id = device->idType == IDType::idfv ? uppercased(std::move(device->id)) : lowercased(std::move(device->id));
  return device;
}

std::optional<std::string> requestBody(const Report& report) {
  const Mac& mac = report.mac;
  const Usage& usage = report.usage;
  if (!validUUID(mac.hardwareUUID)) return std::nullopt;
  if (!validName(mac.name)) return std::nullopt;
  if (!valid(mac.hardware, true)) return std::nullopt;
  if (!validSoftware(mac.os, osVersion)) return std::nullopt;
  if (!validSoftware(mac.app, appVersion)) return std::nullopt;
  if (usage.stage < 1 || usage.stage > 4) return std::nullopt;
  // The usage rules build on the stage: stage 1 excludes a granted permission, stages 1 and 2
  // exclude a connection, and streaming needs stage 4 with both.
  if (usage.stage == 1 && usage.screenPermission == Permission::granted) return std::nullopt;
  if (usage.stage <= 2 && usage.connection != Connection::none) return std::nullopt;
  if (usage.display == Display::streaming &&
      (usage.stage != 4 || usage.screenPermission != Permission::granted || usage.connection == Connection::none))
    return std::nullopt;
  // Checked before the pairwise search for duplicates below, which thus makes at most 496
  // comparisons for 32 devices.
  if (report.devices.size() > maxDevices) return std::nullopt;
  std::vector<std::string> identities;
  bool anyConnected = false;
  for (const Device& device : report.devices) {
    if (!device.isValid()) return std::nullopt;
    std::string identity = device.identity();
    for (const std::string& seen : identities)
      if (seen == identity) return std::nullopt;
    identities.push_back(std::move(identity));
    anyConnected = anyConnected || device.connection != DeviceConnection::disconnected;
  }
  // The reverse is not required: usage may name a connection while no listed device is connected.
  if (anyConnected && (usage.connection == Connection::none || usage.stage < 3)) return std::nullopt;
  std::string body;
  try {
    // dump() throws on text that is not valid UTF-8; the catch turns that into the same empty
    // result as a broken rule.
    body = toJSON(report).dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Counted in encoded bytes, which differ from the units text() counts: a name of 128 units can
  // take 384 bytes.
  if (body.size() > maxBodyBytes) return std::nullopt;
  return body;
}

bool accepted(const std::optional<std::string>& body, std::string_view hardwareUUID) {
  if (!body) return false;
  auto parsed = parseBoundedJson(*body);
  if (!parsed || !parsed->is_object()) return false;
  const json& reply = *parsed;
  const json* ok = mirava::json::member(reply, "ok");
  // The type is tested before get<bool>(), which throws on other types. A reply with 1 or "true"
  // is not accepted.
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) return false;
  auto uuid = stringMember(reply, "hardware_uuid");
  if (!uuid || lowercased(*uuid) != lowercased(std::string(hardwareUUID))) return false;
  auto receivedAt = stringMember(reply, "received_at");
  // Only presence matters; the text is not read as a time.
  return receivedAt && !receivedAt->empty();
}

}  // namespace mirava::MacReportProtocol
