#pragma once
// The user-defaults store: JSON values by key. Every operation is thread-safe.
// standard() is the process-wide store the application uses (a file under
// $XDG_CONFIG_HOME/mirava/); tests install a MemoryDefaults with setStandard().

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mirava {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  virtual std::optional<nlohmann::json> value(const std::string& key) const = 0;
  // Stores the value; a JSON null removes the key.
  virtual void set(const std::string& key, nlohmann::json value) = 0;
  virtual void remove(const std::string& key) = 0;

  // Typed reads: empty when the key is absent or holds another type.
  std::optional<bool> boolValue(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<std::int64_t> integer(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;

  static UserDefaults& standard();
  static void setStandard(std::shared_ptr<UserDefaults> store);
};

// One JSON object guarded by one lock; the two stores below share it.
class ObjectDefaults : public UserDefaults {
 public:
  std::optional<nlohmann::json> value(const std::string& key) const override;
  void set(const std::string& key, nlohmann::json value) override;
  void remove(const std::string& key) override;
  nlohmann::json snapshot() const;

 protected:
  // Called after every change, with the lock held.
  virtual void changed() {}

  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
};

// Keeps everything in memory; for tests.
class MemoryDefaults final : public ObjectDefaults {
 public:
  MemoryDefaults() = default;
  explicit MemoryDefaults(nlohmann::json object);
};

// One JSON object in one file, rewritten atomically (temporary file, fsync,
// rename) after every change. The directory is created 0700, the file 0600.
// A file that cannot be read as a JSON object counts as empty and is moved
// aside to "<name>.unreadable-<time>" before the first write, so its content
// is never lost. Write failures leave the values in memory and the old file.
class FileDefaults final : public ObjectDefaults {
 public:
  explicit FileDefaults(std::string path);

  const std::string& path() const { return path_; }
  // "$XDG_CONFIG_HOME/mirava/defaults.json", else "$HOME/.config/mirava/defaults.json".
  static std::string defaultPath();

 private:
  void load();
  void changed() override { save(); }
  bool save();

  std::string path_;
  bool setAsideNeeded_ = false;
};

}  // namespace mirava
