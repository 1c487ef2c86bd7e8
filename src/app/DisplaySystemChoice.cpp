/*
 * Reads the session's environment and asks its compositor and session bus a few questions, then
 * builds the one display system that fits. probeSession() collects the answers into a
 * SessionOffer, chooseWing() turns offer and environment into a wing without asking anything
 * itself, and chooseDisplaySystem() joins the two. The environment comes in as a function, so the
 * same decisions run over any set of variables. probeSession() leaves busSilent alone;
 * chooseDisplaySystem() sets it from the bus link, and has to do so before chooseWing() reads it.
 */
#include "app/DisplaySystemChoice.h"

#include <cctype>
#include <cstdlib>
#include <initializer_list>

#include <QDBusConnection>
#include <QDBusMessage>

#include "app/BusLink.h"
#include "platform/Trace.h"
#include "platform/wlroots/ScreencopyClient.h"
#include "screens/DisplaySystem.h"
#include "screens/systems/KWinDisplaySystem.h"
#include "screens/systems/MutterDisplaySystem.h"
#include "screens/systems/SwayDisplaySystem.h"

namespace mirava {

namespace {

// An unset variable becomes an empty string, since a std::string must not be built from a null
// pointer.
std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

bool isWaylandSession(const std::function<std::string(const char*)>& variable) {
  return !variable("WAYLAND_DISPLAY").empty() || variable("XDG_SESSION_TYPE") == "wayland";
}

bool isPlasmaSession(const std::function<std::string(const char*)>& variable) {
  // A colon-separated list of desktop names; Plasma's is "KDE".
  const std::string desktops = ":" + variable("XDG_CURRENT_DESKTOP") + ":";
  // The colons added at both ends make this a whole-name match: "ubuntu:KDE" becomes
  // ":ubuntu:KDE:" and is found, while "KDE2" is not. Case counts here, unlike in desktopNames().
  return desktops.find(":KDE:") != std::string::npos;
}

namespace {

// Whether the colon-separated desktop list names one of `names` (compared
// without case: these compositors write their names either way).
bool desktopNames(const std::function<std::string(const char*)>& variable, std::initializer_list<const char*> names) {
  std::string list = variable("XDG_CURRENT_DESKTOP");
  // tolower() is undefined for negative values, which a plain char above 127 may be, hence the
  // cast to unsigned char.
  for (char& c : list) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  list = ":" + list + ":";
  for (const char* name : names)
    if (list.find(":" + std::string(name) + ":") != std::string::npos) return true;
  return false;
}

}  // namespace

bool isSwaySession(const std::function<std::string(const char*)>& variable) {
  return !variable("SWAYSOCK").empty() || desktopNames(variable, {"sway"});
}

bool isWlrootsSession(const std::function<std::string(const char*)>& variable) {
  return isSwaySession(variable) || desktopNames(variable, {"wlroots", "labwc", "wayfire", "river", "hyprland"});
}

// The order of the tests is the precedence: screencopy wins over mutter, mutter over KWin, and
// names count last. With answered set, busSilent clear and nothing offered, the result is wlroots
// even when XDG_CURRENT_DESKTOP says KDE.
DisplayWing chooseWing(const std::function<std::string(const char*)>& variable, const SessionOffer& offer) {
  if (!isWaylandSession(variable)) return DisplayWing::x11;
  if (offer.screencopy) return offer.swaySocket.empty() ? DisplayWing::wlroots : DisplayWing::sway;
  if (offer.mutter) return DisplayWing::mutter;
  if (offer.kwin) return DisplayWing::kwin;
  if (!offer.answered || offer.busSilent) {
    // Nothing was told: the desktop's name is all there is.
    if (!offer.swaySocket.empty()) return DisplayWing::sway;
    if (isPlasmaSession(variable)) return DisplayWing::kwin;
    if (desktopNames(variable, {"gnome"})) return DisplayWing::mutter;
  }
  // A compositor of its own: the wlroots wing tells whether it lets anything be captured.
  return DisplayWing::wlroots;
}

namespace {

constexpr double kProbeLimit = 1.0;

// Asks the bus daemon, not the service, so the question does not start a service that is not
// running. The call blocks; a timeout or an error reply counts as not owned.
bool nameOwned(const QDBusConnection& bus, const char* name) {
  if (!bus.isConnected()) return false;
  QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner");
  ask << QString::fromLatin1(name);
  const QDBusMessage answer = bus.call(ask, QDBus::Block, static_cast<int>(kProbeLimit * 1000));
  return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty() &&
         answer.arguments().front().toBool();
}

// Wording for the trace only. A compositor that did not answer ends the text early, so a sway
// socket found all the same is not listed.
std::string offerText(const SessionOffer& offer) {
  const std::string bus = offer.busSilent ? "; the session bus does not answer, so the desktop's name decides" : "";
  if (!offer.answered) return "the compositor did not answer" + bus;
  std::string text;
  auto add = [&](bool has, const std::string& what) {
    if (has) text += (text.empty() ? "" : ", ") + what;
  };
  add(offer.screencopy, "wlr-screencopy");
  add(!offer.swaySocket.empty(), "sway's IPC");
  add(offer.mutter, "mutter's screen casts");
  add(offer.kwin, "KWin");
  return (text.empty() ? "the compositor offers no screen capture this program knows" : "the session offers " + text) + bus;
}

}  // namespace

SessionOffer probeSession(const std::function<std::string(const char*)>& variable, const QDBusConnection* bus) {
  SessionOffer offer;
  if (!isWaylandSession(variable)) return offer;
  if (auto globals = wlroots::probeScreencopy(kProbeLimit)) {
    offer.answered = true;
    offer.screencopy = globals->screencopy;
  }
  offer.swaySocket = findSwaySocket(variable("SWAYSOCK"), variable("XDG_RUNTIME_DIR"));
  // chooseWing() looks at these names only without screencopy, so the bus is spared the blocking
  // questions otherwise. KWin is asked for only when mutter's name has no owner, so the two are
  // never both true.
  if (!offer.screencopy && bus) {
    offer.mutter = nameOwned(*bus, "org.gnome.Mutter.ScreenCast");
    offer.kwin = !offer.mutter && nameOwned(*bus, "org.kde.KWin");
  }
  return offer;
}

std::shared_ptr<DisplaySystem> chooseDisplaySystem(const std::function<std::string(const char*)>& variable,
                                                   BusLink* sessionBus) {
  if (!isWaylandSession(variable)) return makeX11DisplaySystem();
  const auto bus = sessionBus ? sessionBus->connectedWithin(kProbeLimit) : std::nullopt;
  SessionOffer offer = probeSession(variable, bus ? &*bus : nullptr);
  // Having no bus object can mean silence or some other answer. Only silence, or no answer so far,
  // lets the desktop's name decide; otherwise both names stay false as if nobody owned them.
  if (sessionBus && !bus) {
    const auto first = sessionBus->firstAnswerWithin(0);
    offer.busSilent = !first || *first == BusAnswer::silent;
  }
  trace("Mirava: " + offerText(offer));
  switch (chooseWing(variable, offer)) {
    case DisplayWing::x11: return makeX11DisplaySystem();
    case DisplayWing::mutter: return makeMutterDisplaySystem();
    case DisplayWing::kwin: return makeKWinDisplaySystem();
    case DisplayWing::sway: return makeSwayDisplaySystem(offer.swaySocket);
    case DisplayWing::wlroots: break;
  }
  // The wlroots wing is the sway system made with an empty socket path.
  return makeSwayDisplaySystem("");
}

std::shared_ptr<DisplaySystem> chooseDisplaySystem(BusLink* sessionBus) {
  return chooseDisplaySystem(fromEnvironment, sessionBus);
}

// Has to run before the QApplication is constructed, because Qt reads QT_QPA_PLATFORM there. A
// variable that is set but empty counts as unset, so setenv() is told to overwrite.
void preferWaylandPlatform() {
  if (!fromEnvironment("QT_QPA_PLATFORM").empty() || !isWaylandSession(fromEnvironment)) return;
  // XWayland, where it runs, stays the fallback.
  ::setenv("QT_QPA_PLATFORM", "wayland;xcb", 1);
}

}  // namespace mirava
