#pragma once
// The records of the Mac report, their JSON forms, their validation rules, the
// request body builder and the check of the service's reply. Everything here is
// a pure function of its arguments and may be called from any thread: the
// native server parses iPad descriptions on its queue, the report sender
// builds bodies and checks replies on the main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/RawValue.h"

namespace mirava::MacReportProtocol {

// State of the Screen Recording permission.
enum class Permission { notDetermined, denied, granted };
// How iPads reach the Mac at the time of a snapshot.
enum class Connection { none, usb, wifi };
// Whether the Mac shows a picture on an iPad, failed to capture one, or neither.
enum class Display { idle, streaming, error };
// Kind of an iPad's identifier: hardware UDID (system 12 and older) or the
// app's per-vendor UUID (system 13 and later).
enum class IDType { udid, idfv };
// How one iPad is connected.
enum class DeviceConnection { usb, wifi, disconnected };

// Raw texts of the enumerations: mirava::toString(value) and
// mirava::fromString<Enum>(text) convert them (see the RawNames tables below).

// One display of the Mac or of an iPad, in pixels and pixels per point.
struct Screen {
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scale = 0;
  bool operator==(const Screen&) const = default;
};

// A version of a system or an application.
struct Software {
  std::string version;
  std::string build;
  bool operator==(const Software&) const = default;
};

struct Hardware {
  std::string model;
  std::optional<std::string> cpuModel;
  std::string architecture;
  std::int64_t cpuCores = 0;  // physical cores
  std::uint64_t memoryBytes = 0;
  std::vector<Screen> screens;
  bool operator==(const Hardware&) const = default;
};

// This Mac.
struct Mac {
  std::string hardwareUUID;  // 8-4-4-4-12 hexadecimal
  std::optional<std::string> name;
  Hardware hardware;
  Software os;
  Software app;
  bool operator==(const Mac&) const = default;
};

// How far the user has come (stage 1...4) and what the Mac does now.
struct Usage {
  std::int64_t stage = 1;
  Permission screenPermission = Permission::notDetermined;
  Connection connection = Connection::none;
  Display display = Display::idle;
  bool operator==(const Usage&) const = default;
};

// One iPad's description.
struct Device {
  IDType idType = IDType::idfv;
  std::string id;  // 40 hex digits (udid, lowercase once parsed) or a UUID (idfv, uppercase once parsed)
  std::optional<std::string> name;
  Hardware hardware;
  Software os;
  std::optional<Software> app;
  DeviceConnection connection = DeviceConnection::disconnected;
  bool appVerified = false;  // the companion app confirmed itself on its connection

  // "udid:" or "idfv:" followed by the id in lowercase; equal identities are the same iPad.
  std::string identity() const;
  bool isUSBVerification() const;
  bool isValid() const;

  bool operator==(const Device&) const = default;
};

struct Report {
  Mac mac;
  Usage usage;
  std::vector<Device> devices;
  bool operator==(const Report&) const = default;
};

// JSON forms with the members in their fixed order. Absent optional members
// are left out, except a device's "app", which is written as null.
nlohmann::ordered_json toJSON(const Screen& value);
nlohmann::ordered_json toJSON(const Software& value);
nlohmann::ordered_json toJSON(const Hardware& value);
nlohmann::ordered_json toJSON(const Mac& value);
nlohmann::ordered_json toJSON(const Usage& value);
nlohmann::ordered_json toJSON(const Device& value);
nlohmann::ordered_json toJSON(const Report& value);
// A list of records as a JSON array, in order.
template <class T>
nlohmann::ordered_json toJSON(const std::vector<T>& values) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& value : values) out.push_back(toJSON(value));
  return out;
}

// Decoding: extra members are ignored; a missing required member, a value of
// the wrong JSON type or an unknown enumeration text gives nothing.
std::optional<Screen> decodeScreen(const nlohmann::json& json);
std::optional<Software> decodeSoftware(const nlohmann::json& json);
std::optional<Hardware> decodeHardware(const nlohmann::json& json);
std::optional<Usage> decodeUsage(const nlohmann::json& json);
std::optional<Device> decodeDevice(const nlohmann::json& json);

// A UUID text of either letter case that is not the all-zero UUID.
bool validUUID(std::string_view text);

// The report device described by one JSON document (the native server's
// description of an admitted iPad); nothing when it is unreadable or invalid.
std::optional<Device> parseDevice(std::string_view bytes);

// The compact JSON body of a report that passes every rule and encodes to at
// most maxBodyBytes; nothing otherwise. The report is taken whole or not at all.
std::optional<std::string> requestBody(const Report& report);

// True when the reply body is an object with "ok" true, "hardware_uuid" equal
// to hardwareUUID ignoring letter case and a non-empty "received_at".
bool accepted(const std::optional<std::string>& body, std::string_view hardwareUUID);

inline constexpr std::size_t maxDevices = 32;
inline constexpr std::size_t maxBodyBytes = 32768;

}  // namespace mirava::MacReportProtocol

namespace mirava {

template <>
struct RawNames<MacReportProtocol::Permission> {
  using E = MacReportProtocol::Permission;
  static constexpr std::array<std::pair<E, std::string_view>, 3> table{{
      {E::notDetermined, "not_determined"}, {E::denied, "denied"}, {E::granted, "granted"}}};
};
template <>
struct RawNames<MacReportProtocol::Connection> {
  using E = MacReportProtocol::Connection;
  static constexpr std::array<std::pair<E, std::string_view>, 3> table{{
      {E::none, "none"}, {E::usb, "usb"}, {E::wifi, "wifi"}}};
};
template <>
struct RawNames<MacReportProtocol::Display> {
  using E = MacReportProtocol::Display;
  static constexpr std::array<std::pair<E, std::string_view>, 3> table{{
      {E::idle, "idle"}, {E::streaming, "streaming"}, {E::error, "error"}}};
};
template <>
struct RawNames<MacReportProtocol::IDType> {
  using E = MacReportProtocol::IDType;
  static constexpr std::array<std::pair<E, std::string_view>, 2> table{{{E::udid, "udid"}, {E::idfv, "idfv"}}};
};
template <>
struct RawNames<MacReportProtocol::DeviceConnection> {
  using E = MacReportProtocol::DeviceConnection;
  static constexpr std::array<std::pair<E, std::string_view>, 3> table{{
      {E::usb, "usb"}, {E::wifi, "wifi"}, {E::disconnected, "disconnected"}}};
};

}  // namespace mirava
