/*
 * Picks the first non-empty origin and joins paths to it with a single slash between them.
 */
#include "services/ServiceOrigin.h"

#include <cstdlib>

#include "platform/defaults/UserDefaults.h"

namespace mirava {

std::string serviceOrigin() {
  if (const char* fromEnvironment = std::getenv("MIRAVA_SERVICE_ORIGIN"); fromEnvironment && fromEnvironment[0])
    return fromEnvironment;
  if (auto stored = UserDefaults::standard().string("serviceOrigin"); stored && !stored->empty()) return *stored;
  return defaultServiceOrigin;
}

std::string serviceURL(const std::string& path) {
  std::string origin = serviceOrigin();
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  // "api/update" and "/api/update" give the same address; an empty path, or one of slashes alone,
  // gives the origin plus "/".
  std::size_t start = path.find_first_not_of('/');
  return origin + "/" + (start == std::string::npos ? std::string() : path.substr(start));
}

}  // namespace mirava
