#pragma once
// The displays page, the window's working page while iPads are in use: the
// sidebar list of iPads and the Mac's displays with their statuses, the
// arrangement panel with its canvas (kept across renders, so a drag or a
// pending move survives them), and the selected row's settings panel. The
// selection lives in the view and is shared by the list, the canvas and the
// panel. Drawn into the view's emptied content during its render; main thread only.

namespace mirava {

class ArrangementCanvasView;
class ConnectionView;

void renderConnected(ConnectionView& view);

// The view's arrangement canvas, made on first use inside its arrangement panel.
ArrangementCanvasView& arrangementCanvas(ConnectionView& view);

}  // namespace mirava
