#pragma once
// The device registry's records: a remembered iPad, a blocked one, a declined
// request, and the registry's verdict on a connecting device. Plain values that
// the registry copies out; their stored JSON forms write dates as ISO-8601.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model/Date.h"
#include "model/RejectionCode.h"
#include "model/ReportedDisplay.h"
#include "model/ScreenSettings.h"

namespace mirava {

struct DeviceRecord {
  std::string id;  // UUID text; the record's key in the registry
  std::string name;
  std::optional<std::string> model;  // hardware model identifier, e.g. "iPad13,4"
  std::string credential;            // 64 lowercase hex characters issued by the registry
  Date lastSeen{};
  std::optional<ReportedDisplay> display;
  ScreenSettings screen;
  bool autoReconnect = true;
  std::optional<std::string> system;  // "iPadOS 17.2"

  // "model", "display" and "system" only when present; the rest always.
  nlohmann::json toJson() const;
  // "id", "name", "credential", "lastSeen" required; a missing or null "screen"
  // gives the default settings and "autoReconnect" true; any present member
  // that cannot be read fails the whole record. The credential is not checked.
  static std::optional<DeviceRecord> fromJson(const nlohmann::json& object);

  bool operator==(const DeviceRecord&) const = default;
};

struct BlockedDevice {
  std::string id;
  std::string name;

  nlohmann::json toJson() const;
  static std::optional<BlockedDevice> fromJson(const nlohmann::json& object);

  bool operator==(const BlockedDevice&) const = default;
};

struct DeclinedDevice {
  std::string id;
  std::string name;
  Date lastDeclinedAt{};

  nlohmann::json toJson() const;
  static std::optional<DeclinedDevice> fromJson(const nlohmann::json& object);

  bool operator==(const DeclinedDevice&) const = default;
};

// reject(code), admit or needsApproval; equal when the case (and a rejection's code) match.
class Admission {
 public:
  enum class Kind { reject, admit, needsApproval };

  static Admission reject(RejectionCode code) { return Admission(Kind::reject, code); }
  static Admission admit() { return Admission(Kind::admit, RejectionCode::blocked); }
  static Admission needsApproval() { return Admission(Kind::needsApproval, RejectionCode::blocked); }

  Kind kind() const { return kind_; }
  // The code of a rejection; nothing for the other cases.
  std::optional<RejectionCode> rejection() const {
    return kind_ == Kind::reject ? std::optional<RejectionCode>(code_) : std::nullopt;
  }

  // The code is fixed for the cases without one, so comparing both fields is exact.
  bool operator==(const Admission&) const = default;

 private:
  Admission(Kind kind, RejectionCode code) : kind_(kind), code_(code) {}
  Kind kind_;
  RejectionCode code_;
};

}  // namespace mirava
