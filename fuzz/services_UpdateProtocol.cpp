// The update-check reply parser on arbitrary bytes; an accepted reply always
// names a version and only an https address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/UpdateProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto reply = mirava::UpdateProtocol::parse(bytes)) {
    if (!mirava::UpdateProtocol::isVersion(reply->latest)) __builtin_trap();
    if (reply->url && reply->url->rfind("https://", 0) != 0) __builtin_trap();
    (void)mirava::UpdateProtocol::isNewer(reply->latest, "1.4.2");
  }
  (void)mirava::UpdateProtocol::isNewer(bytes, "1.10");
  return 0;
}
