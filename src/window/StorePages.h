#pragma once
// The setup-link pages: the setup QR code and link for getting the iPad app
// (while no iPad is connected, or while another is being added), and the
// display-ready page once one is connected. Drawn into the view's emptied
// content during its render. Main thread only.

namespace mirava {

class ConnectionView;

void renderStore(ConnectionView& view);
void renderStoreReady(ConnectionView& view);

}  // namespace mirava
