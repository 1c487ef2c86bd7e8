// Arbitrary bytes as the settings file. Loading never fails: a JSON object
// within the nesting cap is read as it stands, anything else counts as empty
// and is moved aside whole before the first write; a value kept aside before
// its removal is copied beside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/BoundedJson.h"
#include "platform/Trace.h"
#include "platform/defaults/UserDefaults.h"

using namespace mirava;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string& folder() {
  static const std::string path = [] {
    setTraceSink([](std::string_view) {});
    char name[] = "/tmp/fuzz-defaults-XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    return std::string(name);
  }();
  return path;
}

// The files beside the settings whose names start with `prefix`.
int countStartingWith(const std::string& prefix, const std::string* content = nullptr) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder()))
    if (entry.path().filename().string().starts_with(prefix) && (!content || readFile(entry.path()) == *content))
      ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = folder() + "/defaults.json";
  for (const auto& entry : std::filesystem::directory_iterator(folder())) std::filesystem::remove(entry.path());
  std::ofstream(path, std::ios::binary) << input;

  FileDefaults store(path);
  auto expected = parseBoundedJson(input);
  bool readable = expected && expected->is_object();
  if (readable && store.snapshot() != *expected) std::abort();
  if (!readable && !store.snapshot().empty()) std::abort();

  int kept = 0;
  const nlohmann::json loaded = store.snapshot();
  for (const auto& [key, value] : loaded.items()) {
    if (kept == 4) break;
    store.keepBeforeOverwrite(key, "value");
    store.remove(key);
    ++kept;
  }
  if (countStartingWith("defaults.json.value-unreadable-") != kept) std::abort();
  store.set("written", 1);
  if (FileDefaults(path).integer("written") != 1) std::abort();
  if (!readable && countStartingWith("defaults.json.unreadable-", &input) != 1) std::abort();
  return 0;
}
