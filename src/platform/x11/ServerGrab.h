#pragma once
// Holds the X server for one connection alone while it lives, so that another
// client (another copy of the program) never sees a layout half-changed: a
// name checked but not yet marked, a display gone but still marked.
//
// One order for the whole process: the connection's lock, then
// MonitorLayout's change lock (the ChangeHold a grab is made from), then
// Connection::openingLock(), then the grab. Under the grab nothing waits for a lock, a queue or another client,
// only for replies on its own connection, which the grabbed server gives.
// Should a grab still be held after kGrabLimit seconds all the same (a fault,
// or a server that stopped answering), a watchdog lets the server go: it
// shuts the connection's socket, which ends the grab and leaves the
// connection dead (it is opened afresh on next use), and says so in the
// trace. Any thread.

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/x11/MonitorLayout.h"
#include "platform/x11/X11Connection.h"

namespace mirava::x11 {

class ServerGrab {
 public:
  static constexpr double kGrabLimit = 5.0;

  // `steps` must own the change lock; without it (a hold that timed out) no
  // grab is made and held() is false.
  ServerGrab(const std::shared_ptr<Connection>& connection, const ChangeHold& steps);
  ~ServerGrab();
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

  bool held() const { return generation_ != 0; }
  // How often the watchdog has let the server go, in this process.
  static std::uint64_t forcedReleases();
  // How many grabs were taken in this process.
  static std::uint64_t grabsTaken();

 private:
  std::shared_ptr<Connection> connection_;
  // No connection of this process is opened while the server is held.
  std::unique_lock<std::recursive_mutex> opening_;
  std::uint64_t generation_ = 0;
};

}  // namespace mirava::x11
