#include "platform/defaults/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace mirava {

namespace {

std::mutex standardMutex;
std::shared_ptr<UserDefaults>& standardSlot() {
  static std::shared_ptr<UserDefaults> store;
  return store;
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Creates every missing directory of `dir`; the last one with mode 0700.
bool makeDirectories(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!makeDirectories(parentOf(dir)) && parentOf(dir) != dir) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> UserDefaults::integer(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v->get<std::int64_t>();
}

std::optional<double> UserDefaults::number(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

UserDefaults& UserDefaults::standard() {
  std::lock_guard lock(standardMutex);
  auto& slot = standardSlot();
  if (!slot) slot = std::make_shared<FileDefaults>(FileDefaults::defaultPath());
  return *slot;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> store) {
  std::lock_guard lock(standardMutex);
  standardSlot() = std::move(store);
}

MemoryDefaults::MemoryDefaults(nlohmann::json object) {
  if (object.is_object()) values_ = std::move(object);
}

std::optional<nlohmann::json> ObjectDefaults::value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void ObjectDefaults::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  if (value.is_null()) {
    values_.erase(key);
  } else {
    values_[key] = std::move(value);
  }
  changed();
}

void ObjectDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
  changed();
}

nlohmann::json ObjectDefaults::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

FileDefaults::FileDefaults(std::string path) : path_(std::move(path)) { load(); }

std::string FileDefaults::defaultPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && home[0] ? home : ".") + "/.config";
  }
  return base + "/mirava/defaults.json";
}

void FileDefaults::load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    // Missing is normal; present but unreadable (permissions) must not be overwritten.
    setAsideNeeded_ = ::access(path_.c_str(), F_OK) == 0;
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_object()) {
    values_ = std::move(parsed);
  } else {
    setAsideNeeded_ = true;
  }
}

bool FileDefaults::save() {
  if (!makeDirectories(parentOf(path_))) return false;
  if (setAsideNeeded_) {
    std::string aside = path_ + ".unreadable-" + std::to_string(std::time(nullptr));
    if (::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) return false;
    setAsideNeeded_ = false;
  }
  std::string data;
  try {
    data = values_.dump(2);
  } catch (const nlohmann::json::exception&) {
    return false;  // invalid UTF-8 in a value: keep the old file
  }
  data.push_back('\n');
  std::string temp = path_ + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), path_.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  int dirfd = ::open(parentOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return true;
}

}  // namespace mirava
