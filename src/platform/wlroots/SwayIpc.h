#pragma once
// sway's IPC as bytes and values: the framing of i3's IPC ("i3-ipc", a
// 32-bit payload length and a 32-bit message type, native byte order, then
// the payload), an incremental reader that keeps what does not yet make a
// whole message and refuses an oversized length before waiting for its
// bytes, and the JSON replies this program reads (outputs, command results,
// version, the workspaces of each output) as plain values, built from only
// what is read of them and from a bounded number of values, so that reading
// a reply takes a few times its size at most, however its arrays nest. Pure
// functions and a value type; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirava::wlroots {

enum class IpcType : std::uint32_t { command = 0, getOutputs = 3, getTree = 4, getVersion = 7 };

// Far above any reply this program asks for (a few kB per output).
constexpr std::size_t kMaxIpcPayload = 4u << 20;
constexpr std::size_t kIpcHeader = 14;

std::string ipcMessage(IpcType type, std::string_view payload);

struct IpcReply {
  std::uint32_t type = 0;
  std::string payload;
  bool operator==(const IpcReply&) const = default;
};

class IpcReader {
 public:
  void feed(const char* data, std::size_t size);
  // The next whole reply; empty while none is complete or after a fault.
  std::optional<IpcReply> next();
  // Bad magic or an oversized length: nothing more is read.
  bool failed() const { return failed_; }

 private:
  std::string buffer_;
  bool failed_ = false;
};

struct SwayOutput {
  std::string name;
  std::string make;
  std::string model;
  bool active = false;
  // In the layout, in logical pixels.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The mode's pixels.
  std::int32_t pixelWidth = 0;
  std::int32_t pixelHeight = 0;
  double scale = 1;
  // "normal", "90", "flipped-180", ...: how the output turns its picture.
  std::string transform = "normal";
  bool operator==(const SwayOutput&) const = default;
};

struct CommandResult {
  bool success = false;
  std::string error;
  bool operator==(const CommandResult&) const = default;
};

struct SwayVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool operator==(const SwayVersion&) const = default;
  // `output NAME unplug` for headless outputs came with sway 1.8.
  bool canUnplug() const { return major > 1 || (major == 1 && minor >= 8); }
};

// A workspace, and one of its containers to name it by in a command (0: it has none).
struct SwayWorkspace {
  std::string name;
  std::int64_t container = 0;
  // The focus is on the workspace itself (it holds nothing).
  bool focused = false;
  bool operator==(const SwayWorkspace&) const = default;
};

struct OutputWorkspaces {
  std::string output;
  std::vector<SwayWorkspace> workspaces;
  bool operator==(const OutputWorkspaces&) const = default;
};

// Outputs beyond this many are refused as not sway's.
constexpr std::size_t kMaxOutputs = 64;

std::optional<std::vector<SwayOutput>> parseOutputs(std::string_view json);
std::optional<std::vector<CommandResult>> parseCommandResults(std::string_view json);
std::optional<SwayVersion> parseVersion(std::string_view json);
// get_tree's answer: each output's workspaces, in sway's order.
std::optional<std::vector<OutputWorkspaces>> parseWorkspaces(std::string_view json);

// HEADLESS-<n>: the number, else empty.
std::optional<int> headlessNumber(std::string_view name);

}  // namespace mirava::wlroots
