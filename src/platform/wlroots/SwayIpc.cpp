#include "platform/wlroots/SwayIpc.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/BoundedJson.h"

namespace mirava::wlroots {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};

void appendWord(std::string& out, std::uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

std::uint32_t wordAt(const std::string& in, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, in.data() + at, 4);
  return value;
}

// A whole number that fits 32 bits signed, else empty.
std::optional<std::int32_t> integer(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  const auto v = value.get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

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
  out = *value;
  return true;
}

std::optional<SwayOutput> outputOf(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  SwayOutput output;
  output.name = text(entry, "name");
  if (output.name.empty() || output.name.size() > 256) return std::nullopt;
  output.make = text(entry, "make");
  output.model = text(entry, "model");
  if (auto it = entry.find("active"); it != entry.end() && it->is_boolean()) output.active = it->get<bool>();
  if (auto it = entry.find("rect"); it != entry.end() && it->is_object()) {
    if (!member(*it, "x", output.x) || !member(*it, "y", output.y) || !member(*it, "width", output.width) ||
        !member(*it, "height", output.height) || output.width < 0 || output.height < 0)
      return std::nullopt;
  } else if (output.active) {
    return std::nullopt;
  }
  if (auto it = entry.find("current_mode"); it != entry.end() && it->is_object()) {
    std::int32_t w = 0, h = 0;
    if (member(*it, "width", w) && member(*it, "height", h) && w >= 0 && h >= 0) {
      output.pixelWidth = w;
      output.pixelHeight = h;
    }
  }
  if (auto it = entry.find("scale"); it != entry.end() && it->is_number()) {
    const double scale = it->get<double>();
    if (std::isfinite(scale) && scale > 0 && scale <= 16) output.scale = scale;
  }
  return output;
}

}  // namespace

std::string ipcMessage(IpcType type, std::string_view payload) {
  std::string out(kMagic, sizeof kMagic);
  appendWord(out, static_cast<std::uint32_t>(payload.size()));
  appendWord(out, static_cast<std::uint32_t>(type));
  out.append(payload);
  return out;
}

void IpcReader::feed(const char* data, std::size_t size) {
  if (!failed_) buffer_.append(data, size);
}

std::optional<IpcReply> IpcReader::next() {
  if (failed_ || buffer_.size() < kIpcHeader) return std::nullopt;
  if (std::memcmp(buffer_.data(), kMagic, sizeof kMagic) != 0) {
    failed_ = true;
    buffer_.clear();
    return std::nullopt;
  }
  const std::uint32_t length = wordAt(buffer_, 6);
  if (length > kMaxIpcPayload) {
    failed_ = true;
    buffer_.clear();
    return std::nullopt;
  }
  if (buffer_.size() < kIpcHeader + length) return std::nullopt;
  IpcReply reply;
  reply.type = wordAt(buffer_, 10);
  reply.payload = buffer_.substr(kIpcHeader, length);
  buffer_.erase(0, kIpcHeader + length);
  return reply;
}

std::optional<std::vector<SwayOutput>> parseOutputs(std::string_view json) {
  auto value = parseBoundedJson(json);
  if (!value || !value->is_array() || value->size() > kMaxOutputs) return std::nullopt;
  std::vector<SwayOutput> outputs;
  for (const auto& entry : *value) {
    auto output = outputOf(entry);
    if (!output) return std::nullopt;
    outputs.push_back(std::move(*output));
  }
  return outputs;
}

std::optional<std::vector<CommandResult>> parseCommandResults(std::string_view json) {
  auto value = parseBoundedJson(json);
  if (!value) return std::nullopt;
  // One command answers with an array; some releases answer one object.
  const nlohmann::json list = value->is_array() ? *value : nlohmann::json::array({*value});
  if (list.empty() || list.size() > 256) return std::nullopt;
  std::vector<CommandResult> results;
  for (const auto& entry : list) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("success");
    if (it == entry.end() || !it->is_boolean()) return std::nullopt;
    results.push_back(CommandResult{it->get<bool>(), text(entry, "error")});
  }
  return results;
}

std::optional<SwayVersion> parseVersion(std::string_view json) {
  auto value = parseBoundedJson(json);
  if (!value || !value->is_object()) return std::nullopt;
  SwayVersion version;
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

std::optional<int> headlessNumber(std::string_view name) {
  constexpr std::string_view prefix = "HEADLESS-";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace mirava::wlroots
