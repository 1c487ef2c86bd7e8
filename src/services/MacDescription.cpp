/*
 * Builds the report's description of the computer from files below a root directory and from
 * system calls. describeMac reads the files itself and takes the rest through the functions in
 * SystemSources, which live() fills with real calls; the small parsers above it turn raw text into
 * single values. A required fact that is missing ends the work with nothing, while the model,
 * kernel release, host name and screens have fallbacks or may be absent. The one shared state is
 * the screen source, guarded by a mutex.
 */
#include "services/MacDescription.h"

#include <glib.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "platform/Utf8.h"
#include "services/AppVersion.h"

namespace mirava {

namespace {

using MacReportProtocol::Mac;
using MacReportProtocol::Screen;

// This program's id, the message of the machine-specific UUID.
constexpr std::uint8_t appID[16] = {0x5d, 0x9c, 0x4c, 0x34, 0x46, 0x6b, 0x43, 0x23,
                                    0xaf, 0xe2, 0x83, 0xff, 0x0b, 0x72, 0x82, 0x1b};
constexpr std::size_t maxFileBytes = 4 << 20;

// Guards screenSource, and stays locked while the source runs: a source that called
// setScreenSource would deadlock.
std::mutex screenMutex;
std::function<std::vector<Screen>()> screenSource;

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char chunk[8192];
  // The last, short read fails but still delivers bytes, which gcount shows. A file of 10000 bytes
  // gives 8192, then 1808, then 0, which ends the loop. Reading to the end also suits /proc files,
  // whose reported size is 0.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (data.size() > maxFileBytes) return std::nullopt;
  }
  return validUtf8(data);
}

std::string trimmed(std::string_view text) {
  const char* space = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

// The first line of a small text file (a sysfs value or a device-tree string), trimmed.
std::optional<std::string> readValue(const std::string& path) {
  auto data = readFile(path);
  if (!data) return std::nullopt;
  // Device-tree strings end in a zero byte, so that cuts the text as a newline does; the explicit
  // length 2 keeps the zero in the search set.
  std::string value = trimmed(std::string_view(*data).substr(0, data->find_first_of(std::string("\n\0", 2))));
  // An empty value counts as missing, so describeMac moves on to its next source.
  if (value.empty()) return std::nullopt;
  return value;
}

// "key : value" lines of /proc/cpuinfo, in order.
std::vector<std::pair<std::string, std::string>> cpuinfoLines(const std::string& data) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(data);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    lines.emplace_back(trimmed(std::string_view(line).substr(0, colon)), trimmed(std::string_view(line).substr(colon + 1)));
  }
  return lines;
}

std::optional<std::string> processorName(const std::vector<std::pair<std::string, std::string>>& lines) {
  // The outer loop runs over the keys, so an earlier key wins wherever it stands in the file. Case
  // matters: on x86 "model" is only a number.
  for (const char* key : {"model name", "Model", "Hardware", "cpu model", "cpu", "Processor"})
    for (const auto& [name, value] : lines)
      if (name == key && !value.empty()) return value;
  return std::nullopt;
}

// Physical cores: distinct (physical id, core id) pairs when the kernel lists them.
std::optional<std::int64_t> physicalCores(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::set<std::pair<std::string, std::string>> cores;
  std::string package = "0";
  for (const auto& [name, value] : lines) {
    // A new block starts again at package 0, so one without a "physical id" does not inherit the
    // last one's. Two packages of two cores with two threads each list 8 processors but give 4
    // distinct pairs.
    if (name == "processor") package = "0";
    if (name == "physical id") package = value;
    if (name == "core id") cores.emplace(package, value);
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<std::int64_t>(cores.size());
}

// KEY=value lines of os-release, with the quotes of quoted values removed.
std::optional<std::string> osReleaseValue(const std::string& data, const std::string& key) {
  std::istringstream in(data);
  std::string line;
  while (std::getline(in, line)) {
    // Matching at the line's start, with the "=", keeps "ID" from finding a "VERSION_ID=" line.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = trimmed(line.substr(key.size() + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// "6.1.0-18-amd64" as "6.1.0": the leading dotted numbers, always three.
std::string kernelVersion(const std::string& release) {
  std::vector<std::string> numbers;
  std::size_t at = 0;
  while (numbers.size() < 3) {
    std::size_t end = at;
    while (end < release.size() && release[end] >= '0' && release[end] <= '9') ++end;
    if (end == at) break;
    // At most 9 digits are converted, so stoull cannot overflow; the round trip through a number
    // drops leading zeros, and "05" becomes "5".
    numbers.push_back(std::to_string(std::stoull(release.substr(at, std::min<std::size_t>(end - at, 9)))));
    // Anything but a dot ends the version: "6.9-rc1" stops after the 9 and is filled up to
    // "6.9.0", and an empty release gives "0.0.0".
    if (end >= release.size() || release[end] != '.') break;
    at = end + 1;
  }
  while (numbers.size() < 3) numbers.push_back("0");
  return numbers[0] + "." + numbers[1] + "." + numbers[2];
}

}  // namespace

std::optional<std::string> appSpecificUUID(std::string_view machineID) {
  if (machineID.size() != 32) return std::nullopt;
  std::uint8_t key[16];
  for (std::size_t i = 0; i < 16; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int high = nibble(machineID[2 * i]);
    int low = nibble(machineID[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  GHmac* hmac = g_hmac_new(G_CHECKSUM_SHA256, key, sizeof key);
  g_hmac_update(hmac, appID, sizeof appID);
  std::uint8_t digest[32];
  // The length is read as the buffer's size and then set to the digest's 32 bytes, of which only
  // the first 16 are used.
  gsize length = sizeof digest;
  g_hmac_get_digest(hmac, digest, &length);
  g_hmac_unref(hmac);
  // The top bits are overwritten and the rest kept: 0xA7 becomes 0x47 here, and 0xF1 would become
  // 0xB1 in byte 8.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x40);  // version 4
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0F]);
  }
  return out;
}

std::optional<std::string> computerName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte is held back, so the zeroed buffer stays terminated even when the name is cut.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return validUtf8(name);
}

void setScreenSource(std::function<std::vector<Screen>()> source) {
  std::lock_guard lock(screenMutex);
  screenSource = std::move(source);
}

SystemSources SystemSources::live() {
  SystemSources sources;
  sources.hostName = computerName;
  sources.machine = []() -> std::optional<std::string> {
    utsname info{};
    if (::uname(&info) != 0) return std::nullopt;
    return std::string(info.machine);
  };
  sources.kernelRelease = []() -> std::optional<std::string> {
    utsname info{};
    if (::uname(&info) != 0) return std::nullopt;
    return std::string(info.release);
  };
  sources.onlineProcessors = []() -> std::optional<std::int64_t> {
    long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 1) return std::nullopt;
    return count;
  };
  sources.memoryBytes = []() -> std::optional<std::uint64_t> {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return std::nullopt;
    // totalram counts units of mem_unit bytes. Widening it first keeps the product whole where
    // unsigned long has 32 bits: 2000000 units of 4096 are 8192000000 bytes.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
  };
  sources.screens = [] {
    std::lock_guard lock(screenMutex);
    return screenSource ? screenSource() : std::vector<Screen>{};
  };
  sources.appVersion = mirava::appVersion();
  sources.appBuild = mirava::appBuild();
  return sources;
}

std::optional<Mac> describeMac(const SystemSources& s) {
  std::string root = s.root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Paths are joined as root + "/etc/...", so "/" becomes empty and "/tmp/tree/" has lost its last
  // slash.
  if (root == "/") root.clear();

  auto machineID = readValue(root + "/etc/machine-id");
  auto uuid = machineID ? appSpecificUUID(*machineID) : std::nullopt;
  if (!uuid) return std::nullopt;

  std::optional<std::string> model = readValue(root + "/sys/class/dmi/id/product_name");
  if (!model) model = readValue(root + "/proc/device-tree/model");
  if (!model) model = "Linux";  // neither firmware table names the machine

  auto cpuinfo = readFile(root + "/proc/cpuinfo");
  if (!cpuinfo) return std::nullopt;
  auto lines = cpuinfoLines(*cpuinfo);
  auto cpuModel = processorName(lines);
  if (!cpuModel) return std::nullopt;

  auto machine = s.machine ? s.machine() : std::nullopt;
  if (!machine || machine->empty()) return std::nullopt;
  std::string architecture = (*machine == "aarch64" || *machine == "arm64") ? "arm64" : *machine;

  auto osRelease = readFile(root + "/etc/os-release");
  if (!osRelease) osRelease = readFile(root + "/usr/lib/os-release");
  std::optional<std::string> build = osRelease ? osReleaseValue(*osRelease, "PRETTY_NAME") : std::nullopt;
  // A long or missing PRETTY_NAME gives way to ID and VERSION_ID, as in "debian 12"; a system
  // without VERSION_ID is named by ID alone.
  if (!build || build->size() > 64) {
    auto name = osRelease ? osReleaseValue(*osRelease, "ID") : std::nullopt;
    auto version = osRelease ? osReleaseValue(*osRelease, "VERSION_ID") : std::nullopt;
    if (!name) return std::nullopt;
    build = *name + (version ? " " + *version : "");
  }

  if (s.appVersion.empty() || s.appBuild.empty()) return std::nullopt;

  // Without core ids in /proc/cpuinfo the online count stands in, which counts threads and not
  // cores.
  auto cores = physicalCores(lines);
  if (!cores && s.onlineProcessors) cores = s.onlineProcessors();
  auto memory = s.memoryBytes ? s.memoryBytes() : std::nullopt;
  if (!cores || !memory) return std::nullopt;

  std::vector<Screen> screens = s.screens ? s.screens() : std::vector<Screen>{};
  auto release = s.kernelRelease ? s.kernelRelease() : std::nullopt;
  std::optional<std::string> name = s.hostName ? s.hostName() : std::nullopt;

  Mac mac;
  mac.hardwareUUID = *uuid;
  mac.name = name;
  mac.hardware = {*model, *cpuModel, architecture, *cores, *memory, std::move(screens)};
  mac.os = {kernelVersion(release.value_or("")), *build};
  mac.app = {s.appVersion, s.appBuild};
  return mac;
}

}  // namespace mirava
