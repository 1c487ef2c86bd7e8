/*
 * Frames requests for the socket, cuts the incoming bytes back into replies, and turns their JSON
 * into plain structs. Each parser gives parseShapedJson a shape naming the keys worth keeping,
 * then checks types and ranges itself while copying the fields. Malformed required data empties
 * the whole result, while several optional fields fall back to the defaults of their struct. The
 * reader's buffer and its fault flag are the only state kept between calls.
 */
#include "platform/wlroots/SwayIpc.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "platform/BoundedJson.h"

namespace mirava::wlroots {

namespace {

// Six bytes with no terminating zero, so sizeof is the exact length to write and compare.
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};

void appendWord(std::string& out, std::uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

// The caller makes sure that four bytes exist at `at`. The copy is needed because the length
// stands at offset 6, which is not aligned for a 32-bit read.
std::uint32_t wordAt(const std::string& in, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, in.data() + at, 4);
  return value;
}

// A whole number that fits 32 bits signed, else empty.
std::optional<std::int32_t> integer(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // Unsigned values are compared as unsigned first: one above the signed 64-bit range would turn
  // negative if read as int64. 4294967296 is refused here and not cut down to 0.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  const auto v = value.get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// A missing key and a value that is not a string both give "", so callers test for emptiness
// alone.
std::string text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// The member `key` of `object` as a whole number of 32 bits into `out`; false when it is missing or not one.
bool member(const nlohmann::json& object, const char* key, std::int32_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  auto value = integer(*it);
  if (!value) return false;
  // Written only on success; on failure `out` keeps what it held.
  out = *value;
  return true;
}

bool among(std::string_view key, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (key == name) return true;
  return false;
}

// What is read of each reply; the rest of a reply is read past, never built.
const JsonShape kOutputsShape{
    [](std::size_t depth, std::string_view key) {
      // Depth 0 holds an output's own keys, depth 1 those of the objects inside it, such as rect
      // and current_mode.
      if (depth == 0)
        return among(key, {"name", "make", "model", "active", "rect", "current_mode", "scale", "transform"});
      return depth == 1 && among(key, {"x", "y", "width", "height"});
    },
    kMaxOutputs, 1024};
const JsonShape kCommandShape{
    [](std::size_t depth, std::string_view key) { return depth == 0 && among(key, {"success", "error"}); }, 256,
    4096};
const JsonShape kVersionShape{
    [](std::size_t depth, std::string_view key) { return depth == 0 && among(key, {"major", "minor", "patch"}); }, 0,
    0};
// The tree down to the children of each workspace: their ids only (two
// values a child, seven an output or a workspace).
const JsonShape kTreeShape{
    [](std::size_t depth, std::string_view key) {
      // Depths 0 to 2 are the root, the outputs and the workspaces. Below them only "id" is kept,
      // so the containers nested in a child are not built.
      if (depth <= 2) return among(key, {"type", "name", "id", "focused", "nodes", "floating_nodes"});
      return depth == 3 && key == "id";
    },
    4096, 1024, 16384};

std::optional<SwayOutput> outputOf(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  SwayOutput output;
  output.name = text(entry, "name");
  if (output.name.empty() || output.name.size() > 256) return std::nullopt;
  output.make = text(entry, "make");
  output.model = text(entry, "model");
  if (auto it = entry.find("active"); it != entry.end() && it->is_boolean()) output.active = it->get<bool>();
  // A rect that is present must be complete. A missing one is accepted for an inactive output,
  // which then stays at zeros, but refused for an active one.
  if (auto it = entry.find("rect"); it != entry.end() && it->is_object()) {
    if (!member(*it, "x", output.x) || !member(*it, "y", output.y) || !member(*it, "width", output.width) ||
        !member(*it, "height", output.height) || output.width < 0 || output.height < 0)
      return std::nullopt;
  } else if (output.active) {
    return std::nullopt;
  }
  if (auto it = entry.find("current_mode"); it != entry.end() && it->is_object()) {
    std::int32_t w = 0, h = 0;
    // Both numbers are checked before either is stored, so a faulty mode leaves both pixel sizes
    // at 0 and never just one of them.
    if (member(*it, "width", w) && member(*it, "height", h) && w >= 0 && h >= 0) {
      output.pixelWidth = w;
      output.pixelHeight = h;
    }
  }
  if (auto it = entry.find("scale"); it != entry.end() && it->is_number()) {
    const double scale = it->get<double>();
    // A scale outside (0, 16] is ignored and the default of 1 stays.
    if (std::isfinite(scale) && scale > 0 && scale <= 16) output.scale = scale;
  }
  const std::string transform = text(entry, "transform");
  if (!transform.empty()) output.transform = transform;
  return output;
}

}  // namespace

// The payload "create_output" has 13 bytes, so its message has 6 + 4 + 4 + 13 = 27.
std::string ipcMessage(IpcType type, std::string_view payload) {
  std::string out(kMagic, sizeof kMagic);
  appendWord(out, static_cast<std::uint32_t>(payload.size()));
  appendWord(out, static_cast<std::uint32_t>(type));
  out.append(payload);
  return out;
}

void IpcReader::feed(const char* data, std::size_t size) {
  // After a fault the input is thrown away, so the buffer does not grow on a connection that can
  // no longer be read.
  if (!failed_) buffer_.append(data, size);
}

std::optional<IpcReply> IpcReader::next() {
  if (failed_ || buffer_.size() < kIpcHeader) return std::nullopt;
  // Without the magic the message boundaries are lost. The fault is final for this reader; a new
  // connection needs a fresh one.
  if (std::memcmp(buffer_.data(), kMagic, sizeof kMagic) != 0) {
    failed_ = true;
    buffer_.clear();
    return std::nullopt;
  }
  const std::uint32_t length = wordAt(buffer_, 6);
  // Checked before waiting for the payload, or a false length would keep the buffer filling
  // towards it.
  if (length > kMaxIpcPayload) {
    failed_ = true;
    buffer_.clear();
    return std::nullopt;
  }
  if (buffer_.size() < kIpcHeader + length) return std::nullopt;
  IpcReply reply;
  reply.type = wordAt(buffer_, 10);
  reply.payload = buffer_.substr(kIpcHeader, length);
  // Only the one message is removed. With a 34-byte message and 5 bytes of the next buffered,
  // those 5 stay for later calls.
  buffer_.erase(0, kIpcHeader + length);
  return reply;
}

std::optional<std::vector<SwayOutput>> parseOutputs(std::string_view json) {
  auto value = parseShapedJson(json, kOutputsShape);
  if (!value || !value->is_array() || value->size() > kMaxOutputs) return std::nullopt;
  std::vector<SwayOutput> outputs;
  for (const auto& entry : *value) {
    auto output = outputOf(entry);
    // One bad entry refuses the whole list: a list merely lacking it would look to callers as if
    // that output had gone.
    if (!output) return std::nullopt;
    outputs.push_back(std::move(*output));
  }
  return outputs;
}

std::optional<std::vector<CommandResult>> parseCommandResults(std::string_view json) {
  auto value = parseShapedJson(json, kCommandShape);
  if (!value) return std::nullopt;
  // One command answers with an array; some releases answer one object.
  if (!value->is_array()) *value = nlohmann::json::array({std::move(*value)});
  // An empty array says nothing about any command, so it counts as no answer and not as success.
  if (value->empty()) return std::nullopt;
  std::vector<CommandResult> results;
  for (const auto& entry : *value) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("success");
    if (it == entry.end() || !it->is_boolean()) return std::nullopt;
    results.push_back(CommandResult{it->get<bool>(), text(entry, "error")});
  }
  return results;
}

std::optional<SwayVersion> parseVersion(std::string_view json) {
  auto value = parseShapedJson(json, kVersionShape);
  if (!value || !value->is_object()) return std::nullopt;
  SwayVersion version;
  // Paired with `keys` by index; both arrays must keep the same order.
  int* fields[] = {&version.major, &version.minor, &version.patch};
  const char* keys[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    auto it = value->find(keys[i]);
    if (it == value->end()) return std::nullopt;
    auto v = integer(*it);
    if (!v || *v < 0) return std::nullopt;
    *fields[i] = *v;
  }
  return version;
}

std::optional<std::vector<OutputWorkspaces>> parseWorkspaces(std::string_view json) {
  auto value = parseShapedJson(json, kTreeShape);
  if (!value || !value->is_object()) return std::nullopt;
  // The pointer leads into the parsed value and holds only as long as that value does.
  auto list = [](const nlohmann::json& node, const char* key) -> const nlohmann::json* {
    auto it = node.find(key);
    return it != node.end() && it->is_array() ? &*it : nullptr;
  };
  std::vector<OutputWorkspaces> outputs;
  const nlohmann::json* top = list(*value, "nodes");
  if (!top) return std::nullopt;
  for (const auto& output : *top) {
    if (!output.is_object() || text(output, "type") != "output") continue;
    OutputWorkspaces found{text(output, "name"), {}};
    if (found.output.empty() || found.output.size() > 256) return std::nullopt;
    // An output without a node list is still returned, with no workspaces.
    const nlohmann::json* workspaces = list(output, "nodes");
    if (workspaces) {
      for (const auto& workspace : *workspaces) {
        if (!workspace.is_object() || text(workspace, "type") != "workspace") continue;
        SwayWorkspace described{text(workspace, "name"), 0, false};
        if (auto it = workspace.find("focused"); it != workspace.end() && it->is_boolean())
          described.focused = it->get<bool>();
        // Any container of the workspace names it in a command.
        for (const char* key : {"nodes", "floating_nodes"}) {
          const nlohmann::json* children = list(workspace, key);
          // Tiled children are tried first. The floating ones are looked at only when those gave
          // no usable id, and only the first child of each list is read.
          if (!children || children->empty() || described.container) continue;
          auto id = children->front().find("id");
          if (id != children->front().end() && id->is_number_integer()) {
            const auto number = id->get<std::int64_t>();
            // 0 is kept to mean "no container", so only a positive id is taken.
            if (number > 0) described.container = number;
          }
        }
        found.workspaces.push_back(std::move(described));
      }
    }
    outputs.push_back(std::move(found));
  }
  return outputs;
}

std::optional<int> headlessNumber(std::string_view name) {
  constexpr std::string_view prefix = "HEADLESS-";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  // Reached only when the whole prefix matched, so the name is long enough for this substr not to
  // throw.
  const std::string_view digits = name.substr(prefix.size());
  // Nine digits at most keep the sum within an int, and leave room for a caller to add one:
  // 999999999 + 1 still fits.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "HEADLESS-12" n goes from 0 to 1 and then to 1 * 10 + 2 = 12.
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace mirava::wlroots
