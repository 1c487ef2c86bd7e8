#pragma once
// The settings page: one card with the preferences (default connection,
// language, menu-bar item, automatic update checks) on the left and the way
// into the management pages on the right. Each control sends one action or
// navigates; the page keeps no state and the shell's next state redraws it.
// Drawn into the view's emptied content during its render. Main thread only.

namespace mirava {

class ConnectionView;

void renderSettings(ConnectionView& view);

}  // namespace mirava
