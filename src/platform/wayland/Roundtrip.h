#pragma once
// Bounded waits on a Wayland connection of the caller's own: connecting, and
// the compositor's events read and dispatched until a condition holds, the
// connection fails or a deadline passes, so that a stalled compositor holds
// the calling thread no longer than the caller allows. Called on the thread
// that owns the connection.

#include <wayland-client.h>

#include <chrono>
#include <functional>

namespace mirava::wayland {

// Connects where wl_display_connect(nullptr) would (WAYLAND_SOCKET, else
// WAYLAND_DISPLAY, a path or a name in XDG_RUNTIME_DIR), waiting by
// `deadline` for room in the queue of a compositor that is slow to accept,
// where libwayland's own connect would wait without end; null when no
// connection was made.
wl_display* connectBy(std::chrono::steady_clock::time_point deadline);

// True once `finished` holds; false when the connection failed or `deadline` passed first.
bool dispatchUntil(wl_display* display, std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& finished);

// Asks for a sync and waits for its answer, by `deadline`: every event sent
// before it (the registry's globals, say) has then been dispatched.
bool roundtripBy(wl_display* display, std::chrono::steady_clock::time_point deadline);

}  // namespace mirava::wayland
