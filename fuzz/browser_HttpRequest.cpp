// Arbitrary bytes as viewer request bytes. The head found in them ends with
// a blank line of either line end; a parsed request always names an origin
// path, and re-parsing its own request line gives the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/HttpRequest.h"

using namespace mirava;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string_view head = bytes;
  if (const auto end = httpHeadEnd(bytes)) {
    if (*end > size || *end < 2) std::abort();
    head = bytes.substr(0, *end);
    if (!head.ends_with("\n\n") && !head.ends_with("\n\r\n")) std::abort();
  }
  const auto request = parseHttpRequest(head);
  if (!request) return 0;
  if (request->path.empty() || request->path[0] != '/') std::abort();
  const auto again = parseHttpRequest(head.substr(0, head.find('\n')));
  if (!again || *again != *request) std::abort();
  return 0;
}
