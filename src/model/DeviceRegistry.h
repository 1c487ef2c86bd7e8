#pragma once
// The one store of the iPads the Mac knows: remembered devices (with their
// pairing credentials and screen settings), blocked devices and declined
// requests. Decides admission, and hands the whole encoded snapshot to
// `persist` after every change. Every operation takes one non-recursive lock
// and may be called from any thread (the native server's queue, the main
// thread); `persist` and the change given to updateScreen() run under that
// lock and must not call the registry. No observers: callers refresh themselves.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Date.h"
#include "model/DeviceRecord.h"
#include "model/RejectionCode.h"
#include "model/ReportedDisplay.h"
#include "model/ScreenSettings.h"
#include "platform/defaults/UserDefaults.h"

namespace mirava {

class DeviceRegistry {
 public:
  // Remembered-device limit of the application.
  static constexpr int maxRecords = 3;
  // User-defaults keys: the current form, and the two older forms migrated once.
  static constexpr const char* defaultsKey = "deviceRegistry";
  static constexpr const char* legacyManagedKey = "managedNativeDevices.v1";
  static constexpr const char* legacyCredentialsKey = "trustedNativeDevices";

  // The stored envelope. Lists are sorted by id when the registry writes them;
  // `declined` is absent when nothing is declined.
  struct Snapshot {
    std::int64_t version = 1;  // read but not checked
    std::vector<DeviceRecord> records;
    std::vector<BlockedDevice> blocked;
    std::optional<std::vector<DeclinedDevice>> declined;

    bool operator==(const Snapshot&) const = default;
  };

  // One entry of the recent-devices list, newest first, handed to the loader
  // to name devices of the oldest stored form.
  struct Recent {
    std::string id;
    std::string name;
    Date lastSeen{};
  };

  // The older stored form: records and credentials keyed by the id as stored,
  // dates as seconds since 2001.
  struct LegacyManagedDevices {
    struct Record {
      std::string name;
      std::string model;   // empty: no model
      std::string system;  // empty: no system
      std::optional<Date> lastConnectedAt;
      std::optional<Date> lastDeclinedAt;
      bool autoReconnect = true;
      bool isPaired = false;
    };
    std::map<std::string, Record> records;
    std::map<std::string, std::string> credentials;

    // Nothing unless the text is an object with both members fully readable.
    static std::optional<LegacyManagedDevices> decode(std::string_view data);
  };

  // Receives the encoded snapshot (JSON text) after every change, lock held.
  using Persist = std::function<void(const std::string& data)>;
  // A new pairing credential, or nothing when none can be made.
  using MakeCredential = std::function<std::optional<std::string>()>;

  // Tables keyed by id, first occurrence kept; no limit applied; saves nothing.
  // An empty registry that saves nowhere.
  DeviceRegistry();
  explicit DeviceRegistry(Snapshot snapshot, Persist persist = {}, MakeCredential makeCredential = randomCredential,
                          int limit = maxRecords);
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // The application's loader: "deviceRegistry" if readable, else a migration
  // of "managedNativeDevices.v1", else of "trustedNativeDevices". Saves go to
  // `defaults`, which must outlive the registry.
  static std::shared_ptr<DeviceRegistry> standard(UserDefaults& defaults, const std::vector<Recent>& recent);

  // The stored text as a snapshot (ISO-8601 dates); nothing when unreadable.
  static std::optional<Snapshot> decode(std::string_view data);
  // Compact JSON with sorted keys; nothing when a text is not valid UTF-8.
  static std::optional<std::string> encode(const Snapshot& snapshot);
  // 64 lowercase hexadecimal characters from 32 secure random bytes.
  static std::optional<std::string> randomCredential();
  // The oldest form: id to credential, ranked by the recent list, three kept.
  static Snapshot migrate(const std::map<std::string, std::string>& credentials, const std::vector<Recent>& recent);

  // A UUID in the 36-character form, hexadecimal digits of either case.
  static bool isValidDeviceID(std::string_view id);
  // The canonical text of a valid id (upper-case hexadecimal), else nothing.
  static std::optional<std::string> canonicalDeviceID(std::string_view id);

  Admission admission(const std::optional<std::string>& deviceID, const std::optional<std::string>& credential,
                      bool automaticReconnect) const;
  // Pre-check before remember(): `blocked`, `full`, or nothing.
  std::optional<RejectionCode> gate(const std::optional<std::string>& deviceID) const;

  std::optional<DeviceRecord> remember(const std::string& id, const std::string& name,
                                       const std::optional<std::string>& model,
                                       const std::optional<ReportedDisplay>& display,
                                       const std::optional<std::string>& system, Date now = currentDate());
  void touch(const std::string& id, const std::optional<std::string>& name,
             const std::optional<ReportedDisplay>& display, Date now = currentDate());
  void recordDecline(const std::string& id, const std::string& name, Date now);

  std::optional<DeviceRecord> record(const std::string& id) const;
  std::optional<std::string> credential(const std::string& id) const;
  // Replaces a remembered device's credential with a fresh one and returns it;
  // nothing (and no change) when the id is not remembered or none can be made.
  std::optional<std::string> renewCredential(const std::string& id);
  // The default settings when the id is not remembered.
  ScreenSettings screenSettings(const std::string& id) const;
  std::optional<ScreenSettings> updateScreen(const std::string& id, const std::function<void(ScreenSettings&)>& change);
  // True only when the value changed.
  bool setAutoReconnect(bool value, const std::string& id);
  bool forget(const std::string& id);
  void block(const std::string& id, const std::string& name);
  void unblock(const std::string& id);

  // Latest lastSeen first, equal dates by id.
  std::vector<DeviceRecord> all() const;
  // By name, equal names by id.
  std::vector<BlockedDevice> blockedDevices() const;
  // Latest decline first, equal dates by id.
  std::vector<DeclinedDevice> declinedDevices() const;
  bool isFull() const;
  bool isBlocked(const std::string& id) const;

  Snapshot snapshot() const;

 private:
  Snapshot snapshotLocked() const;
  void save();  // lock held
  bool isFullLocked() const { return static_cast<std::ptrdiff_t>(records_.size()) >= limit_; }

  mutable std::mutex lock_;
  std::map<std::string, DeviceRecord> records_;
  std::map<std::string, BlockedDevice> blocked_;
  std::map<std::string, DeclinedDevice> declined_;
  Persist persist_;
  MakeCredential makeCredential_;
  int limit_;
};

}  // namespace mirava
