#include "native/USBMuxBridge.h"

#include <cctype>

#include "model/DeviceModelNames.h"

namespace mirava {

std::string USBMuxBridge::Device::name() const { return model ? deviceMarketingName(*model) : "USB 设备"; }

std::optional<std::string> USBMuxBridge::Device::system() const {
  if (!version) return std::nullopt;
  // The first non-empty component, as a decimal number.
  std::string first;
  std::size_t start = 0;
  while (start <= version->size()) {
    std::size_t end = version->find('.', start);
    if (end == std::string::npos) end = version->size();
    if (end > start) {
      first = version->substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  bool numeric = !first.empty() && first.size() <= 9;
  for (char c : first) numeric = numeric && c >= '0' && c <= '9';
  bool iPadOS = numeric && model && model->rfind("iPad", 0) == 0 && std::stoi(first) > 12;
  return std::string(iPadOS ? "iPadOS" : "iOS") + " " + *version;
}

std::optional<std::string> USBMuxBridge::legacyUDID(const std::optional<std::string>& text) {
  if (!text || text->size() != 40) return std::nullopt;
  std::string lower;
  bool allZero = true;
  for (char c : *text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (c != '0') allZero = false;
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (allZero) return std::nullopt;
  return lower;
}

}  // namespace mirava
