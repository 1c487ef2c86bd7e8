#pragma once
// The older-iPad page: iPads too old for the app (iOS 12 to 14) are sent to
// the browser viewer in Safari or to the web guide; an iPad attached by cable
// that reports iPadOS 15 or later is sent to the app's setup instead, with its
// cable status. Drawn into the view's emptied content during its render.
// Main thread only.

namespace mirava {

class ConnectionView;

// The cable page of older iPads.
void renderUSB(ConnectionView& view);

}  // namespace mirava
