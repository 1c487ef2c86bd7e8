// The file of kept output names as anything may have left it: what it gives
// is only HEADLESS-<n> names, never more than the limit, and names saved to
// the file come back from it as they were.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "platform/wlroots/OutputNames.h"
#include "platform/wlroots/SwayIpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirava::wlroots;
  auto names = parseOutputNames(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!names) return 0;
  if (names->size() > kMaxKeptNames) __builtin_trap();
  for (const auto& name : *names)
    if (!headlessNumber(name)) __builtin_trap();
  if (parseOutputNames(outputNamesText(*names)) != names) __builtin_trap();
  // A folder of this run's own, gone when the run ends.
  static const struct Folder {
    std::string path = "/tmp/mirava-fuzz-names-" + std::to_string(::getpid());
    ~Folder() { std::filesystem::remove_all(path); }
  } folder;
  const std::string path = folder.path + "/kept";
  if (!saveOutputNames(path, *names) || loadOutputNames(path) != *names) __builtin_trap();
  return 0;
}
