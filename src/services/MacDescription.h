#pragma once
// Describes this computer for the report from what Linux tells about it: a
// UUID derived for this program from /etc/machine-id (the raw id never leaves
// the machine), the DMI product name or device-tree model, /proc/cpuinfo,
// sysconf, sysinfo, uname, the host name and /etc/os-release. Called on the
// main thread; holds no state apart from the screen source the shell sets.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/MacReportProtocol.h"

namespace mirava {

// Where the description's facts come from; live() reads the running system,
// tests point `root` at a tree of their own and replace the functions.
struct SystemSources {
  std::string root = "/";  // /etc, /proc and /sys are read below it
  std::function<std::optional<std::string>()> hostName;
  std::function<std::optional<std::string>()> machine;        // uname: "x86_64", "aarch64", ...
  std::function<std::optional<std::string>()> kernelRelease;  // uname: "6.1.0-18-amd64"
  std::function<std::optional<std::int64_t>()> onlineProcessors;
  std::function<std::optional<std::uint64_t>()> memoryBytes;
  std::function<std::vector<MacReportProtocol::Screen>()> screens;
  std::string appVersion;
  std::string appBuild;

  static SystemSources live();
};

// The description, or nothing when a required fact cannot be read.
std::optional<MacReportProtocol::Mac> describeMac(const SystemSources& sources);

// The computer's name (the host name); nothing when it cannot be read.
std::optional<std::string> computerName();

// The screens the application shows, in its order (pixels and scale). The
// application shell sets the source; without one the list is empty.
void setScreenSource(std::function<std::vector<MacReportProtocol::Screen>()> source);

// The UUID this program uses for the machine: HMAC-SHA256 keyed with the
// 128-bit machine id over this program's own id, cut to a version-4 UUID in
// upper case. Nothing unless `machineID` is 32 hexadecimal digits.
std::optional<std::string> appSpecificUUID(std::string_view machineID);

}  // namespace mirava
