#pragma once
// Where the product's web service lives. The origin comes from the
// environment variable MIRAVA_SERVICE_ORIGIN (used by tests), else the user
// default "serviceOrigin", else the built-in default, an address under the
// reserved ".invalid" name: the product has no public service yet.

#include <string>

namespace mirava {

inline constexpr const char* defaultServiceOrigin = "https://service.mirava.invalid";

std::string serviceOrigin();
// The origin with `path` appended as one path, e.g. "api/update" or "/api/mac/report".
std::string serviceURL(const std::string& path);

}  // namespace mirava
