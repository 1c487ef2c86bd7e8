// Settings files on arbitrary bytes: what parses holds only trimmed, non-empty
// keys, and lookups of what it holds find it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto file = mirava::IniFile::parse(bytes)) {
    for (const auto& [group, settings] : file->groups)
      for (const auto& [key, value] : settings) {
        if (key.empty() || key.front() == ' ' || key.back() == ' ') __builtin_trap();
        if (file->value(group, key) != value) __builtin_trap();
      }
  }
  return 0;
}
