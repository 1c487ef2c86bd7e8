#pragma once
// This program's version and build number, fixed when it is built.

#include <string>

namespace mirava {

// The version text ("0" when the build did not set one) and the build number.
std::string appVersion();
std::string appBuild();

}  // namespace mirava
