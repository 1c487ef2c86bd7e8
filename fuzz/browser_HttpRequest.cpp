// Arbitrary bytes as a viewer request head. A parsed request always names an
// origin path, and re-parsing its own request line gives the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/HttpRequest.h"

using namespace mirava;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto request = parseHttpRequest(head);
  if (!request) return 0;
  if (request->path.empty() || request->path[0] != '/') std::abort();
  const auto again = parseHttpRequest(head.substr(0, head.find("\r\n")));
  if (!again || *again != *request) std::abort();
  return 0;
}
