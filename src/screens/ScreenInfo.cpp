/*
 * Prints a screen's phase and its published state as short one-line text, the state operator using
 * the phase operator and adding the optional parts only when they are set.
 */
#include "screens/ScreenInfo.h"

namespace mirava {

std::ostream& operator<<(std::ostream& out, const ScreenPhase& phase) {
  switch (phase.kind) {
    case ScreenPhase::Kind::failed:
      return out << "failed(" << phase.message << ")";
    case ScreenPhase::Kind::starting:
      return out << "starting";
    case ScreenPhase::Kind::live:
      return out << "live";
  }
  // Reached only by a kind outside the three enumerators, which prints nothing.
  return out;
}

std::ostream& operator<<(std::ostream& out, const ScreenInfo& info) {
  out << "{" << info.key << " " << toString(info.mode) << " " << toString(info.quality) << " " << info.phase << " "
      << toString(info.orientation);
  if (info.desktop) out << " desktop=" << *info.desktop;
  if (info.reconnecting) out << " reconnecting";
  if (info.degraded) out << " degraded";
  if (info.notice) out << " notice=" << *info.notice;
  return out << "}";
}

}  // namespace mirava
