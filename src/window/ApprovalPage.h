#pragma once
// The connection approval page: the oldest request waiting for the Mac
// user's answer, with Allow and Decline, or a small panel when nothing waits
// any longer. An answer marks the request as being processed and redraws
// before the action leaves the window. Drawn into the view's emptied content
// during its render. Main thread only.

#include <string>

#include "window/ConnectionViewValues.h"

namespace mirava {

class ConnectionView;

void renderVerification(ConnectionView& view);
// The "nothing waits" panel: the message, and a button titled actionTitle
// leading to the destination (so does the back link).
void renderStaleState(ConnectionView& view, const std::string& message, ConnectionViewValues::Page destination,
                      const std::string& actionTitle);

}  // namespace mirava
