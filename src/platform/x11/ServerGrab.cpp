#include "platform/x11/ServerGrab.h"

#include <X11/Xlib.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "platform/Trace.h"
#include "platform/dispatch/SerialQueue.h"

namespace mirava::x11 {

namespace {

std::atomic<std::uint64_t> generations{0};
// The generation of the grab in progress, 0 when none: whoever clears it
// first (the grab's end or the watchdog) ends the grab.
std::atomic<std::uint64_t> heldGeneration{0};
std::atomic<std::uint64_t> forced{0};
std::atomic<std::uint64_t> taken{0};

SerialQueue& watchdog() {
  static SerialQueue queue("Mirava.grab");
  return queue;
}

}  // namespace

ServerGrab::ServerGrab(const std::shared_ptr<Connection>& connection, const ChangeHold& steps)
    : connection_(connection) {
  if (!connection_ || !steps.owns_lock() || !connection_->probe()) return;
  opening_ = std::unique_lock<std::recursive_mutex>(Connection::openingLock());
  generation_ = ++generations;
  ++taken;
  // Grabs nest on no connection of ours: the one in progress is the only one.
  heldGeneration.store(generation_);
  XGrabServer(connection_->display());
  XFlush(connection_->display());
  std::weak_ptr<Connection> weak = connection_;
  const std::uint64_t generation = generation_;
  watchdog().after(kGrabLimit, [weak, generation] {
    std::uint64_t expected = generation;
    if (!heldGeneration.compare_exchange_strong(expected, 0)) return;
    auto held = weak.lock();
    if (!held) return;
    // Told and counted before the server is let go, which others then see.
    ++forced;
    traceUnfolded("Mirava display: a change of the display layout held the X server for over " +
                  std::to_string(static_cast<int>(kGrabLimit)) +
                  " s; the server was let go and the change given up");
    held->markDead();
    ::shutdown(held->fd(), SHUT_RDWR);
  });
}

ServerGrab::~ServerGrab() {
  if (!generation_) return;
  std::uint64_t expected = generation_;
  if (!heldGeneration.compare_exchange_strong(expected, 0)) {
    MonitorLayout::countGivenUp();  // let go already: the change is given up
    return;
  }
  if (!connection_->alive()) return;
  XUngrabServer(connection_->display());
  XFlush(connection_->display());
}

std::uint64_t ServerGrab::forcedReleases() { return forced.load(); }

std::uint64_t ServerGrab::grabsTaken() { return taken.load(); }

}  // namespace mirava::x11
