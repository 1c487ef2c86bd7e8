/*
 * Returns the version and build number set by build macros, or "0" where one is missing.
 */
#include "services/AppVersion.h"

namespace mirava {

std::string appVersion() {
#ifdef MIRAVA_APP_VERSION
  return MIRAVA_APP_VERSION;
#else
  return "0";
#endif
}

std::string appBuild() {
#ifdef MIRAVA_APP_BUILD
  return MIRAVA_APP_BUILD;
#else
  return "0";
#endif
}

}  // namespace mirava
