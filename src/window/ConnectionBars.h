#pragma once
// The connection window's header bar (product name, connection status, the
// pending-request button, the Screen Recording warning, the settings button)
// and footer bar (per page: the Screen Recording button or the connection
// line, the pairing page's links, the displays page's note and link). Drawn by
// ConnectionView::render() into its emptied bars. Main thread only.

namespace mirava {

class ConnectionView;

namespace ConnectionBars {

void renderHeader(ConnectionView& view);
// Only on pages that show the footer.
void renderFooter(ConnectionView& view);

}  // namespace ConnectionBars

}  // namespace mirava
