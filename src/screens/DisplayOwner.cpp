/*
 * Identifies a process by facts read from /proc, writes them as one line of text and judges from
 * such a line whether that process may still run. self() gathers the facts once, text() and
 * parse() convert between the struct and its text, and mayBeAlive() compares a parsed owner with
 * self() before it looks up the pid. Doubt is settled towards alive wherever the pid cannot be
 * looked up from here.
 */
#include "screens/DisplayOwner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

namespace mirava {

namespace {

constexpr std::size_t kBootIDLength = 36;  // a UUID in text

// Reads up to a fixed limit because files under /proc report no useful size. A file that cannot be
// opened gives an empty string, since gcount() is then 0.
std::string readFile(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return text;
}

std::string currentBootID() {
  std::string id = readFile("/proc/sys/kernel/random/boot_id", kBootIDLength + 1);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  // Decimal digits only, without leading zeros: one number, one text.
  if (text.empty() || text.front() == '+' || text.front() == '-' || (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  // A value too large for T is an error here, and the end check refuses trailing characters such
  // as "12x".
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Field 22 of /proc/<pid>/stat; the command name (field 2, in parentheses) may
// hold spaces and parentheses itself, so the count starts after its last ')'.
std::optional<std::uint64_t> startTimeOf(std::int64_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The first field after the parenthesis is the state, field 3, hence the starting index.
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) return number<std::uint64_t>(field);
  }
  return std::nullopt;
}

bool isBootID(std::string_view text) {
  if (text.size() != kBootIDLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::uint64_t currentPidNamespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

}  // namespace

const DisplayOwner& DisplayOwner::self() {
  static const DisplayOwner owner = [] {
    DisplayOwner o;
    o.pid = getpid();
    // A start time that cannot be read is stored as 0.
    o.startTime = startTimeOf(o.pid).value_or(0);
    o.bootID = currentBootID();
    o.pidNamespace = currentPidNamespace();
    return o;
  }();
  return owner;
}

std::string DisplayOwner::text() const {
  std::string text = std::to_string(pid) + ":" + std::to_string(startTime) + ":" + bootID;
  return pidNamespace == 0 ? text : text + ":" + std::to_string(pidNamespace);
}

std::optional<DisplayOwner> DisplayOwner::parse(std::string_view text) {
  std::size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto pid = number<std::int64_t>(text.substr(0, first));
  auto start = number<std::uint64_t>(text.substr(first + 1, second - first - 1));
  std::string_view boot = text.substr(second + 1, kBootIDLength);
  // The min keeps substr() from throwing when the text ends before a whole boot id; isBootID()
  // then refuses the short piece.
  std::string_view rest = text.substr(std::min(text.size(), second + 1 + kBootIDLength));
  if (!pid || *pid < 1 || !start || !isBootID(boot)) return std::nullopt;
  std::optional<std::uint64_t> pidNamespace = 0;
  if (!rest.empty()) {
    // An explicit ":0" is refused, because text() leaves the field out when it is 0.
    pidNamespace = rest.front() == ':' ? number<std::uint64_t>(rest.substr(1)) : std::nullopt;
    if (!pidNamespace || *pidNamespace == 0) return std::nullopt;
  }
  return DisplayOwner{*pid, *start, std::string(boot), *pidNamespace};
}

bool DisplayOwner::mayBeAlive() const {
  // The pid of another boot cannot be checked here, so its owner counts as alive.
  if (bootID != self().bootID) return true;
  // Another namespace's pids are not ours to look up.
  if (pidNamespace != 0 && self().pidNamespace != 0 && pidNamespace != self().pidNamespace) return true;
  auto start = startTimeOf(pid);
  // A pid in use again shows another start time: a mark with 9000 against a process started at
  // 12000 means the owner has ended.
  return start && *start == startTime;
}

}  // namespace mirava
