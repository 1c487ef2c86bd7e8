#pragma once
// The devices page: the remembered iPads (which use the pairing slots) with
// automatic reconnection, blocking and removal, the blocked ones with
// unblocking, and the declined requests for information. Every button sends
// one action for its row; the shell's next state redraws the list. Drawn into
// the view's emptied content during its render. Main thread only.

#include <chrono>
#include <string>

namespace mirava {

class ConnectionView;

void renderDevices(ConnectionView& view);

// "Last declined: " and the moment in the locale's short date and time forms.
std::string declinedText(std::chrono::system_clock::time_point date);

}  // namespace mirava
