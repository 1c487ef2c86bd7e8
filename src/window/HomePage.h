#pragma once
// The welcome page: set up the iPad app, connect an iPad that is set up, or
// try the browser viewer in Safari. Drawn by the view's render into its
// emptied content. Main thread only.

namespace mirava {

class ConnectionView;

void renderHome(ConnectionView& view);

}  // namespace mirava
