/*
 * Keeps JSON values by key in memory and, for FileDefaults, writes the whole object to disk after
 * a change. A set or remove takes the lock, asks mayReplace whether the old value may go, changes
 * the object and calls changed(), which FileDefaults turns into save(). Loading only reads: a file
 * that cannot be used sets setAsideNeeded_, and save moves it away before it writes. New contents
 * go through a locked temporary file that is renamed over the target, and removeLeftovers uses the
 * same lock to tell a live write from an abandoned one.
 */
#include "platform/defaults/UserDefaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/BoundedJson.h"
#include "platform/Random.h"
#include "platform/Trace.h"

namespace mirava {

namespace {

// Guards the slot only. The reference that standard() returns does not keep the store alive, so a
// store replaced by setStandard may end while such a reference is still in use.
std::mutex standardMutex;
std::shared_ptr<UserDefaults>& standardSlot() {
  static std::shared_ptr<UserDefaults> store;
  return store;
}

// "file" gives "." and "/file" gives an empty string, which makeDirectories takes as already
// there.
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Creates every missing directory of `dir`; the last one with mode 0700.
bool makeDirectories(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    // stat succeeded and so left no reason; errno is set because save puts its text in the trace
    // line.
    if (!S_ISDIR(st.st_mode)) errno = ENOTDIR;
    return S_ISDIR(st.st_mode);
  }
  if (!makeDirectories(parentOf(dir)) && parentOf(dir) != dir) return false;
  // EEXIST counts as success because another process may have made the directory since the stat.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string nameOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the data of `path` lives: the end of its chain of symbolic links
// (which may not exist yet), or `path` itself.
std::string linkTarget(const std::string& path) {
  std::string current = path;
  // The limit ends a loop of links. A link to a missing file stops at the missing name, so the
  // file can be created there.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // Some file systems report size 0 for a link, hence the fallback. The extra byte shows
    // truncation: if the buffer is filled, the link may have grown since lstat and the name could
    // be cut short.
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return current;
    std::string next(buffer.data(), static_cast<std::size_t>(n));
    // A relative link counts from the folder that holds it: "../c/f" in /a/b/link gives
    // /a/b/../c/f.
    current = next[0] == '/' ? next : parentOf(current) + "/" + next;
  }
  return current;
}

// An existing folder of ours open to others is closed to them.
void makePrivate(const std::string& dir) {
  struct stat st {};
  // lstat leaves a folder that is itself a symbolic link alone. A mode of 0755 becomes 0700.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), st.st_mode & 0700);
}

std::string timeStamp() { return std::to_string(std::time(nullptr)); }

// "<base>", else "<base>.1", "<base>.2", ...: never an existing name.
template <class Attempt>
std::optional<std::string> freshName(const std::string& base, Attempt attempt) {
  // The attempt must claim the name in one step and leave errno set when it fails. Only EEXIST
  // leads to the next name; another error ends the search, and the caller can read it from errno.
  for (int n = 0; n < 100; ++n) {
    std::string name = n == 0 ? base : base + "." + std::to_string(n);
    if (attempt(name)) return name;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool processAlive(long pid) {
  // Signal 0 only tests for existence, and EPERM means the process exists under another user. Our
  // own pid counts as not alive, since an earlier process may have had the same number; a write
  // now under way is protected by its file lock instead.
  return pid > 0 && pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The writer's pid in "<name>.tmp-<pid>" or "<name>.tmp-<pid>-<random>"; 0 when not ours.
long temporaryWriter(const std::string& entry, const std::string& prefix) {
  if (entry.compare(0, prefix.size(), prefix) != 0) return 0;
  long pid = 0;
  std::size_t at = prefix.size();
  // For the prefix "defaults.json.tmp-", the entry "defaults.json.tmp-4321-ab" gives 4321. The
  // bound keeps pid from overflowing: a longer number stops in the middle of its digits, fails the
  // check of its end and gives 0.
  for (; at < entry.size() && entry[at] >= '0' && entry[at] <= '9' && pid < 100000000; ++at)
    pid = pid * 10 + (entry[at] - '0');
  bool ends = at == entry.size() || entry[at] == '-';
  return at > prefix.size() && ends ? pid : 0;
}

// Removes the leftovers of `name` in `dir`; how many went.
int removeTemporaries(const std::string& dir, const std::string& name, bool instanceLockHeld) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return 0;
  const std::string prefix = name + ".tmp-";
  int removed = 0;
  int dirfd = ::dirfd(listing);
  while (dirent* entry = ::readdir(listing)) {
    std::string entryName = entry->d_name;
    long pid = temporaryWriter(entryName, prefix);
    // With the instance lock held the pid is not consulted, but the file lock below is still
    // tried.
    if (pid == 0 || (!instanceLockHeld && processAlive(pid))) continue;
    // O_NONBLOCK keeps a FIFO with this name from stalling the open, and O_NOFOLLOW refuses a
    // link.
    int fd = ::openat(dirfd, entryName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    // The name is looked up again after locking because the writer may have renamed its file in
    // between. The open descriptor would then be the live settings file, so device and inode must
    // still match.
    struct stat opened {}, named {};
    // A writer holds its temporary file locked until it is renamed into place.
    bool gone = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
                ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                ::fstatat(dirfd, entryName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                named.st_ino == opened.st_ino && named.st_dev == opened.st_dev;
    if (gone && ::unlinkat(dirfd, entryName.c_str(), 0) == 0) ++removed;
    ::close(fd);
  }
  ::closedir(listing);
  return removed;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so the loop goes on from what was accepted.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string errorText() { return std::strerror(errno); }

// fchmod sets the exact mode whatever the umask took away. The steps stop at the first failure, so
// errno still belongs to that step when the reason is built.
bool writeLocked(int fd, const std::string& data, std::string& why) {
  // Held until the rename, so that a start-up clean-up leaves the file alone.
  bool ok = ::flock(fd, LOCK_EX) == 0 && ::fchmod(fd, 0600) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
  if (!ok) why = "the temporary file cannot be written: " + errorText();
  return ok;
}

// A written temporary file, still open and locked.
struct Temporary {
  // Nothing closes this automatically. Closing it also releases the lock, so whoever receives it
  // must rename the file first.
  int fd = -1;
  std::string name;
};

// `data` in a temporary file beside `target`, complete, synced and locked
// before it gets a name: an unnamed file linked to a fresh unpredictable name
// where the file system makes one, else a file made exclusively under such a
// name. Never through a link. Nothing, with `why` set, on failure.
std::optional<Temporary> writeTemporary(const std::string& target, const std::string& data, std::string& why) {
  // The pid stands where temporaryWriter looks for it; changing this form would hide leftovers
  // from the clean-up.
  const std::string prefix = target + ".tmp-" + std::to_string(::getpid()) + "-";
  int fd = ::open(parentOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    bool written = writeLocked(fd, data, why);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; written && attempt < 8; ++attempt) {
      auto suffix = secureRandomHex(6);
      if (!suffix) break;
      std::string name = prefix + *suffix;
      // linkat never replaces an existing name, so a collision gives EEXIST and another suffix is
      // tried.
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return Temporary{fd, name};
      if (errno != EEXIST) break;
    }
    ::close(fd);
    // A failed write ends here with its reason. If only the naming failed, the data is written
    // again to a named file below.
    if (!written) return std::nullopt;
  }
  std::string name = prefix + "XXXXXX";
  // mkostemp replaces the X characters in place, so name then holds the real file name.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    why = "no temporary file can be made: " + errorText();
    return std::nullopt;
  }
  if (writeLocked(fd, data, why)) return Temporary{fd, name};
  ::unlink(name.c_str());
  ::close(fd);
  return std::nullopt;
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
  // The library stores large positive integers as unsigned; 9223372036854775808 does not fit the
  // result and gives nothing instead of a wrapped negative number.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v->get<std::int64_t>();
}

std::optional<double> UserDefaults::number(const std::string& key) const {
  auto v = value(key);
  // Integers pass as well: a stored 3 is read as 3.0, whereas integer() refuses a stored 3.0.
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

UserDefaults& UserDefaults::standard() {
  std::lock_guard lock(standardMutex);
  auto& slot = standardSlot();
  // The file store is made on first use, so a test that installs its own store beforehand never
  // loads the user's file. Setting a null store makes the next call build a new one.
  if (!slot) slot = std::make_shared<FileDefaults>(FileDefaults::defaultPath());
  return *slot;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> store) {
  std::lock_guard lock(standardMutex);
  standardSlot() = std::move(store);
}

MemoryDefaults::MemoryDefaults(nlohmann::json object) {
  // Anything but an object is ignored and the store starts empty, because the lookups by key need
  // an object.
  if (object.is_object()) values_ = std::move(object);
}

std::optional<nlohmann::json> ObjectDefaults::value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // In place: json converts itself to anything, an optional of json too.
  return std::optional<nlohmann::json>(std::in_place, *it);
}

// The old value is dealt with before the object changes, and a refused change returns without
// calling changed(). That hook runs under mutex_, which is not recursive, so an override must not
// call the public methods that lock it.
void ObjectDefaults::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  if (value.is_null()) {
    if (!mayReplace(key, nullptr)) return;
    values_.erase(key);
  } else {
    if (!mayReplace(key, &value)) return;
    values_[key] = std::move(value);
  }
  changed();
}

void ObjectDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!mayReplace(key, nullptr)) return;
  values_.erase(key);
  // This runs even when the key was absent, so a FileDefaults then writes its file anyway.
  changed();
}

void ObjectDefaults::keepBeforeOverwrite(const std::string& key, const std::string& label) {
  std::lock_guard lock(mutex_);
  // An absent key has nothing to keep, and a second call for the same key replaces the label.
  if (values_.contains(key)) keepLabels_[key] = label;
}

bool ObjectDefaults::mayReplace(const std::string& key, const nlohmann::json* replacement) {
  auto owed = keepLabels_.find(key);
  if (owed == keepLabels_.end()) return true;
  auto current = values_.find(key);
  if (current == values_.end()) {
    keepLabels_.erase(owed);
    return true;
  }
  // Writing an equal value loses nothing, so no copy is made and the label stays owed for a later,
  // different one.
  if (replacement && *current == *replacement) return true;
  // On failure the label stays, so the next attempt to change the key tries to make the copy
  // again.
  if (!keepAside(key, owed->second, *current)) return false;
  keepLabels_.erase(owed);
  return true;
}

nlohmann::json ObjectDefaults::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

FileDefaults::FileDefaults(std::string path) : path_(std::move(path)) { load(); }

std::string FileDefaults::defaultPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored. Without HOME either, the path starts at "./.config".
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
  auto parsed = parseBoundedJson(text.str());
  if (parsed && parsed->is_object()) {
    values_ = std::move(*parsed);
  } else {
    setAsideNeeded_ = true;
  }
}

void FileDefaults::removeLeftovers(bool instanceLockHeld) {
  std::string target = linkTarget(path_);
  int removed = removeTemporaries(parentOf(target), nameOf(target), instanceLockHeld);
  // Temporary files are made beside the target of a link, but writes from before the link existed
  // may have left some beside path_. The test avoids going through the same name in the same
  // folder twice.
  if (parentOf(target) != parentOf(path_) || nameOf(target) != nameOf(path_))
    removed += removeTemporaries(parentOf(path_), nameOf(path_), instanceLockHeld);
  if (removed > 0)
    trace("Mirava settings: removed " + std::to_string(removed) + " temporary file(s) left by interrupted writes of " +
          path_);
}

bool FileDefaults::keepAside(const std::string& key, const std::string& label, const nlohmann::json& value) {
  // A text is kept as its plain bytes, without JSON quotes or escapes; other values are kept as
  // compact JSON.
  std::string content =
      value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string target = linkTarget(path_);
  int fd = -1;
  // The descriptor is passed out through the capture because freshName returns only the name.
  // O_EXCL makes the open fail with EEXIST on a taken name, which moves freshName to the next one.
  auto copy = freshName(target + "." + label + "-unreadable-" + timeStamp(), [&fd](const std::string& name) {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd >= 0;
  });
  bool kept = copy && writeAll(fd, content) && ::fsync(fd) == 0;
  // close comes first in the condition so that it also runs after a failed write, and its own
  // failure counts too.
  if (fd >= 0) kept = ::close(fd) == 0 && kept;
  if (!kept) {
    // A partial copy is removed, and returning false makes mayReplace refuse the change.
    if (copy) ::unlink(copy->c_str());
    trace("Mirava settings: the stored value \"" + key + "\" could not be read and no copy of it could be kept in " +
          parentOf(target) + "; it stays as it is");
    return false;
  }
  trace("Mirava settings: the stored value \"" + key + "\" could not be read; its copy is kept at " + *copy);
  return true;
}

// Runs with mutex_ held, through changed(). The caller of set or remove does not learn of a
// failure; only the trace line tells.
bool FileDefaults::save() {
  auto failed = [this](const std::string& why) {
    trace("Mirava settings: the change could not be saved to " + path_ + " (" + why +
          "); it is kept in memory and saved with the next change");
    return false;
  };
  if (!makeDirectories(parentOf(path_))) return failed("its folder cannot be made: " + errorText());
  makePrivate(parentOf(path_));
  // A linked file is written where the link points, so the link stays in use.
  const std::string target = linkTarget(path_);
  // This must come before the rename at the end, which would otherwise replace the only copy of
  // the unreadable contents.
  if (setAsideNeeded_) {
    auto aside = freshName(target + ".unreadable-" + timeStamp(), [&target](const std::string& name) {
      return ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0;
    });
    if (aside) {
      // ENOENT means the file has gone since it was loaded, so there is nothing left to keep.
      // After another error the flag stays set and the next save tries the move again.
      trace("Mirava settings: " + target + " could not be read; it was moved to " + *aside);
    } else if (errno != ENOENT) {
      return failed("the unreadable file cannot be moved aside: " + errorText());
    }
    setAsideNeeded_ = false;
  }
  std::string data;
  try {
    // dump throws on text that is not valid UTF-8. The strict form is tried first so that the
    // replacement is made and traced only when needed.
    data = values_.dump(2);
  } catch (const nlohmann::json::exception&) {
    // One text that is not UTF-8 must not stop this and every later save.
    data = values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    trace("Mirava settings: a stored text is not valid UTF-8; it is saved with replacement characters");
  }
  data.push_back('\n');
  std::string why;
  auto temp = writeTemporary(target, data, why);
  if (!temp) return failed(why);
  // Renamed while still locked, then closed.
  bool placed = ::rename(temp->name.c_str(), target.c_str()) == 0;
  if (!placed) {
    // The reason is taken before unlink and close, which could change errno.
    why = "it cannot be put in place: " + errorText();
    ::unlink(temp->name.c_str());
  }
  ::close(temp->fd);
  if (!placed) return failed(why);
  // Syncing the folder makes the rename itself last through a power loss. A failure here is not
  // reported, since the new file is already in place.
  int dirfd = ::open(parentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return true;
}

}  // namespace mirava
