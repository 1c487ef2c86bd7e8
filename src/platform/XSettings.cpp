/*
 * Converts between the binary settings block and a map of typed values. For reading, parse drives
 * a Reader whose methods check the remaining length before they move, and it gives up at the first
 * one that returns nothing. For writing, encode appends the same layout through put and putText.
 */
#include "platform/XSettings.h"

namespace mirava {

namespace {

// Rounds up to a multiple of four: 5 becomes 8, while 8 stays 8.
constexpr std::size_t padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

class Reader {
 public:
  Reader(std::string_view bytes, bool msbFirst) : bytes_(bytes), msbFirst_(msbFirst) {}
  bool skip(std::size_t count) {
    // at_ never passes the end of the bytes, so this subtraction cannot wrap; comparing at_ +
    // count instead could overflow.
    if (bytes_.size() - at_ < count) return false;
    at_ += count;
    return true;
  }
  template <class T>
  std::optional<T> number() {
    if (bytes_.size() - at_ < sizeof(T)) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      const auto byte = static_cast<std::uint8_t>(bytes_[at_ + (msbFirst_ ? i : sizeof(T) - 1 - i)]);
      value = (value << 8) | byte;
    }
    at_ += sizeof(T);
    return static_cast<T>(value);
  }
  std::optional<std::string> text(std::size_t length) {
    if (length > bytes_.size() - at_) return std::nullopt;
    std::string value(bytes_.substr(at_, length));
    // The padding must be present too, even after the last text of the block. On failure the
    // position stays before the text.
    if (!skip(padded(length))) return std::nullopt;
    return value;
  }

 private:
  std::string_view bytes_;
  bool msbFirst_;
  std::size_t at_ = 0;
};

void put(std::string& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void putText(std::string& out, const std::string& text) {
  out += text;
  out.append(padded(text.size()) - text.size(), '\0');
}

}  // namespace

std::optional<XSettings> XSettings::parse(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto order = static_cast<std::uint8_t>(bytes[0]);
  if (order > 1) return std::nullopt;
  Reader in(bytes, order == 1);
  XSettings settings;
  // Skips the byte-order byte and three unused ones. The result of skip can be ignored: with fewer
  // than four bytes left, number fails as well.
  auto serial = (in.skip(4), in.number<std::uint32_t>());
  auto count = in.number<std::uint32_t>();
  if (!serial || !count) return std::nullopt;
  settings.serial = *serial;
  // Each setting takes at least 12 bytes: a count beyond that is a lie.
  if (*count > bytes.size() / 12) return std::nullopt;
  // Bytes after the last counted setting are not looked at.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto type = in.number<std::uint8_t>();
    auto nameLength = (in.skip(1), in.number<std::uint16_t>());
    if (!type || !nameLength) return std::nullopt;
    auto name = in.text(*nameLength);
    if (!name || !in.skip(4)) return std::nullopt;  // the name, then its last-change serial
    Value value;
    switch (*type) {
      case 0: {
        auto number = in.number<std::uint32_t>();
        if (!number) return std::nullopt;
        value = static_cast<std::int32_t>(*number);
        break;
      }
      case 1: {
        auto length = in.number<std::uint32_t>();
        if (!length) return std::nullopt;
        auto string = in.text(*length);
        if (!string) return std::nullopt;
        value = std::move(*string);
        break;
      }
      case 2: {
        auto red = in.number<std::uint16_t>(), green = in.number<std::uint16_t>();
        auto blue = in.number<std::uint16_t>(), alpha = in.number<std::uint16_t>();
        if (!red || !green || !blue || !alpha) return std::nullopt;
        value = Color{*red, *green, *blue, *alpha};
        break;
      }
      default:
        return std::nullopt;
    }
    // When a name comes twice, the later value wins.
    settings.values.insert_or_assign(std::move(*name), std::move(value));
  }
  return settings;
}

std::string XSettings::encode() const {
  std::string out;
  out.push_back('\0');
  out.append(3, '\0');
  put(out, serial, 4);
  put(out, values.size(), 4);
  for (const auto& [name, value] : values) {
    // The index of the variant doubles as the type code that parse switches on: 0 integer, 1 text,
    // 2 color. Reordering the alternatives of Value would change the format.
    out.push_back(static_cast<char>(value.index()));
    out.push_back('\0');
    put(out, name.size(), 2);
    putText(out, name);
    // The last-change serial of a setting is skipped by parse and not stored, so zero is written
    // here.
    put(out, 0, 4);
    if (const auto* number = std::get_if<std::int32_t>(&value)) {
      put(out, static_cast<std::uint32_t>(*number), 4);
    } else if (const auto* string = std::get_if<std::string>(&value)) {
      put(out, string->size(), 4);
      putText(out, *string);
    } else {
      const auto& color = std::get<Color>(value);
      for (std::uint16_t part : {color.red, color.green, color.blue, color.alpha}) put(out, part, 2);
    }
  }
  return out;
}

// A setting of another type gives nothing, just like a missing one.
std::optional<std::string> XSettings::text(const std::string& name) const {
  auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  if (const auto* string = std::get_if<std::string>(&found->second)) return *string;
  return std::nullopt;
}

}  // namespace mirava
