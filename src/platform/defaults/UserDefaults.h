#pragma once
// The user-defaults store: JSON values by key. Every operation is thread-safe.
// standard() is the process-wide store the application uses (a file under
// $XDG_CONFIG_HOME/mirava/); tests install a MemoryDefaults with setStandard().

#include <cstdint>
#include <map>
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

  // The value now under `key` could not be read by its owner. Before it is
  // first changed or removed, its exact copy is kept aside ("<label>" names
  // the copy); a change that cannot keep its copy is refused. Stores without
  // a file keep no copy.
  virtual void keepBeforeOverwrite(const std::string& key, const std::string& label) {
    (void)key;
    (void)label;
  }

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
  void keepBeforeOverwrite(const std::string& key, const std::string& label) override;

 protected:
  // Called after every change, with the lock held.
  virtual void changed() {}
  // Keeps `value` aside under `label` before it is replaced, with the lock
  // held; false leaves the value in place. Nothing is kept by default.
  virtual bool keepAside(const std::string& key, const std::string& label, const nlohmann::json& value) {
    (void)key;
    (void)label;
    (void)value;
    return true;
  }

  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();

 private:
  // False when the value under `key` must stay (its copy could not be kept).
  bool mayReplace(const std::string& key, const nlohmann::json* replacement);

  std::map<std::string, std::string> keepLabels_;  // key -> label of the copy still owed
};

// Keeps everything in memory; for tests.
class MemoryDefaults final : public ObjectDefaults {
 public:
  MemoryDefaults() = default;
  explicit MemoryDefaults(nlohmann::json object);
};

// One JSON object in one file, rewritten atomically after every change: a
// temporary file beside the file (or beside its target when the file is a
// symbolic link; the link is kept), written, synced and locked before it has
// a name where the file system allows, given a fresh unpredictable name
// exclusively (never through a link), then renamed into place. The folder is made 0700
// (an existing one with looser modes too), the file 0600. A file that cannot
// be read as a JSON object (nesting deeper than kMaxJsonDepth included)
// counts as empty and is moved aside to "<name>.unreadable-<time>" before the
// first write; a value kept aside goes to "<name>.<label>-unreadable-<time>"
// (0600). Each is one trace line naming the copy. A write that fails leaves
// the values in memory and the old file, is traced with its reason, and the
// next change writes everything again; a text that is not UTF-8 is written
// with replacement characters rather than stopping every later write.
class FileDefaults final : public ObjectDefaults {
 public:
  explicit FileDefaults(std::string path);

  const std::string& path() const { return path_; }
  // "$XDG_CONFIG_HOME/mirava/defaults.json", else "$HOME/.config/mirava/defaults.json".
  static std::string defaultPath();

  // Removes temporary files that writes of this file left behind when their
  // writer ended mid-way. Files a live writer holds are kept; with
  // `instanceLockHeld` (no other copy of this user runs) every other one
  // goes, else only those whose writing process is gone.
  void removeLeftovers(bool instanceLockHeld);

 private:
  void load();
  void changed() override { save(); }
  bool keepAside(const std::string& key, const std::string& label, const nlohmann::json& value) override;
  bool save();

  std::string path_;
  bool setAsideNeeded_ = false;
};

}  // namespace mirava
