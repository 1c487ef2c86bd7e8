#pragma once
// An xdg-activation token of this program's own from the Wayland compositor
// of $WAYLAND_DISPLAY, on a connection of its own. No input event backs it,
// so a window activated with it is not raised: the desktop asks for the
// user's attention instead (GNOME shows "… is ready"). Blocking for at most
// `timeoutMillis`: called off the main thread, by whoever needs the token.

#include <optional>
#include <string>

namespace mirava::wayland {

// Empty when there is no compositor, it offers no xdg-activation, or it did
// not answer in time.
std::optional<std::string> requestActivationToken(const std::string& appID, int timeoutMillis);

}  // namespace mirava::wayland
