/*
 * Waits on a Wayland connection without passing a deadline. connectBy() makes the connection,
 * dispatchUntil() pumps its events until a condition holds, and roundtripBy() builds on that with
 * a sync callback as the condition.
 */
#include "platform/wayland/Roundtrip.h"

#include <fcntl.h>
#include <poll.h>

#include <cstdlib>
#include <string>

#include "platform/LocalSocket.h"

namespace mirava::wayland {

wl_display* connectBy(std::chrono::steady_clock::time_point deadline) {
  // WAYLAND_SOCKET names a descriptor that is already connected, so there is no accept queue to
  // wait for.
  if (std::getenv("WAYLAND_SOCKET")) return wl_display_connect(nullptr);
  const char* name = std::getenv("WAYLAND_DISPLAY");
  std::string path = name && *name ? name : "wayland-0";
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return nullptr;
    path = std::string(runtime) + "/" + path;
  }
  const int fd = connectLocalSocket(path, deadline);
  if (fd < 0) return nullptr;
  // Blocking, as libwayland's own connections are.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return wl_display_connect_to_fd(fd);
}

bool dispatchUntil(wl_display* display, std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& finished) {
  while (!finished()) {
    // A read cannot be prepared while events are queued. Dispatching them may already meet the
    // condition, hence the second check before poll() waits for new bytes.
    while (wl_display_prepare_read(display) != 0)
      if (wl_display_dispatch_pending(display) < 0) return false;
    if (finished()) {
      // A prepared read must be either carried out or cancelled on each way out.
      wl_display_cancel_read(display);
      return true;
    }
    wl_display_flush(display);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{wl_display_get_fd(display), POLLIN, 0};
    // The time left is cut to whole milliseconds, so 0.9 ms counts as 0 and ends the wait.
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      wl_display_cancel_read(display);
      return false;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) return false;
  }
  return true;
}

bool roundtripBy(wl_display* display, std::chrono::steady_clock::time_point deadline) {
  bool answered = false;
  static const wl_callback_listener listener = {
      [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback* sync = wl_display_sync(display);
  wl_callback_add_listener(sync, &listener, &answered);
  const bool done = dispatchUntil(display, deadline, [&] { return answered; });
  // Destroyed on a time-out too: a late answer would otherwise write to `answered` after this
  // frame is gone.
  wl_callback_destroy(sync);
  return done;
}

}  // namespace mirava::wayland
