#pragma once
// Four pages of the connection window: the setup choices by iPadOS version,
// the Safari preview (its QR code while waiting, its live form once a browser
// shows the display), waiting for the iPad app to connect, and how to find the
// iPad's system version. Each draws into the view's emptied content during
// its render. Main thread only.

namespace mirava {

class ConnectionView;

void renderSetup(ConnectionView& view);
void renderBrowser(ConnectionView& view);
void renderPairing(ConnectionView& view);
void renderVersion(ConnectionView& view);

}  // namespace mirava
