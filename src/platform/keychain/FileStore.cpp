// The file side of the keychain, for sessions without a Secret Service. The
// directories below the data directory and the item files are opened relative
// to each other with O_NOFOLLOW, so no link planted in their place is followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/Random.h"
#include "platform/keychain/Keychain.h"

namespace mirava::keychain {

namespace {

constexpr std::size_t maxItemBytes = 4096;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool safeName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string fileName(const Item& item) { return item.service + "." + item.account; }

// Opens (creating when asked) the directory `name` below `parent`, owned by
// this user and closed to everybody else.
Fd openPrivateDirectory(int parent, const std::string& name, bool create, int& status) {
  if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    status = ioError;
    return Fd();
  }
  Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    status = errno == ENOENT ? itemNotFound : ioError;
    return Fd();
  }
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0 || info.st_uid != ::geteuid() ||
      ((info.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0)) {
    status = ioError;
    return Fd();
  }
  status = success;
  return dir;
}

// The last two components of `directory` ("mirava/secrets") are ours: never
// followed through a link and kept private. What lies above them is the
// user's data directory, opened as it is and made (0700) when missing.
Fd openItemDirectory(const std::string& directory, bool create, int& status) {
  std::filesystem::path path(directory);
  std::string leaf = path.filename();
  std::string middle = path.parent_path().filename();
  std::string base = path.parent_path().parent_path();
  status = paramError;
  if (leaf.empty() || leaf == "." || leaf == ".." || middle.empty() || middle == "." || middle == ".." ||
      base.empty())
    return Fd();
  if (create) {
    for (std::size_t at = 1; at <= base.size(); ++at)
      if (at == base.size() || base[at] == '/') ::mkdir(base.substr(0, at).c_str(), 0700);
  }
  Fd top(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    status = errno == ENOENT ? itemNotFound : ioError;
    return Fd();
  }
  Fd ours = openPrivateDirectory(top.get(), middle, create, status);
  if (!ours) return Fd();
  return openPrivateDirectory(ours.get(), leaf, create, status);
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> fileDirectory() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return std::string(data) + "/mirava/secrets";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/mirava/secrets";
  return std::nullopt;
}

Loaded fileLoad(const std::string& directory, const Item& item) {
  if (!safeName(item.service) || !safeName(item.account)) return {paramError, {}};
  int status = success;
  Fd dir = openItemDirectory(directory, false, status);
  if (!dir) return {status, {}};
  Fd file(::openat(dir.get(), fileName(item).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!file) return {errno == ENOENT ? itemNotFound : ioError, {}};
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0 || static_cast<std::size_t>(info.st_size) > maxItemBytes)
    return {ioError, {}};
  std::string data(maxItemBytes + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(file.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {ioError, {}};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > maxItemBytes) return {ioError, {}};
  data.resize(got);
  return {success, std::move(data)};
}

int fileAdd(const std::string& directory, const Item& item, const std::string& data) {
  if (!safeName(item.service) || !safeName(item.account) || data.size() > maxItemBytes) return paramError;
  int status = success;
  Fd dir = openItemDirectory(directory, true, status);
  if (!dir) return status == itemNotFound ? ioError : status;
  auto suffix = secureRandomHex(8);
  if (!suffix) return ioError;
  // Written whole under a temporary name, then linked into place: the item
  // appears complete or not at all, and an existing one is never replaced.
  std::string temporary = "." + fileName(item) + ".new-" + *suffix;
  Fd file(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return ioError;
  bool written = writeAll(file.get(), data) && ::fsync(file.get()) == 0;
  int linked = written ? ::linkat(dir.get(), temporary.c_str(), dir.get(), fileName(item).c_str(), 0) : -1;
  int linkError = errno;
  ::unlinkat(dir.get(), temporary.c_str(), 0);
  if (linked != 0) return written && linkError == EEXIST ? duplicateItem : ioError;
  ::fsync(dir.get());
  return success;
}

int fileRemove(const std::string& directory, const Item& item) {
  if (!safeName(item.service) || !safeName(item.account)) return paramError;
  int status = success;
  Fd dir = openItemDirectory(directory, false, status);
  if (!dir) return status;
  if (::unlinkat(dir.get(), fileName(item).c_str(), 0) != 0) return errno == ENOENT ? itemNotFound : ioError;
  ::fsync(dir.get());
  return success;
}

}  // namespace mirava::keychain
