#pragma once
// One connection to an X server, opened from the chosen display name ($DISPLAY
// unless setDisplayName() chose another). Xlib is made thread-safe before the
// first connection; still, each connection is used by one thread at a time:
// callers hold lock() for a sequence of requests. X protocol errors never end
// the process: an ErrorTrap on the calling thread collects them, and errors
// outside a trap are dropped. A lost server marks the connection dead instead
// of exiting.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct _XDisplay;

namespace mirava::x11 {

class Connection {
 public:
  // Empty when no server answers on that name.
  static std::shared_ptr<Connection> open(const std::optional<std::string>& name = std::nullopt);
  // The process-wide connection the display layer shares; reopened when the
  // display name changed or the old one died. Empty without a server.
  static std::shared_ptr<Connection> shared();
  // XOpenDisplay under openingLock(), for code that keeps a raw display.
  static _XDisplay* openDisplay(const char* name);
  // Held across every opening of a connection in this process, and by a
  // ServerGrab for as long as it holds the server: while Xlib waits for a new
  // connection's setup (which a held server does not give) it holds a lock
  // of its own for the whole process, which every extension request of every
  // connection needs. Nothing else is done under it.
  static std::recursive_mutex& openingLock();
  // The server later connections use; empty means $DISPLAY. Closes nothing
  // that is in use: holders keep their connection.
  static void setDisplayName(std::optional<std::string> name);
  static std::optional<std::string> displayName();
  // Whether the server of the chosen display takes a new connection within
  // `seconds` (a stopped or hung server does not). Waits on a thread of its
  // own, which is left behind where the server never answers. Any thread.
  static bool answersWithin(double seconds);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  _XDisplay* display() const { return display_; }
  unsigned long root() const { return root_; }
  int screen() const { return screen_; }
  std::recursive_mutex& lock() { return lock_; }
  bool alive() const { return !dead_.load(); }
  const std::string& name() const { return name_; }
  // RandR version of the server, 0.0 when it has none.
  int randrMajor() const { return randrMajor_; }
  int randrMinor() const { return randrMinor_; }
  bool hasRandr15() const { return randrMajor_ > 1 || (randrMajor_ == 1 && randrMinor_ >= 5); }
  int randrEventBase() const { return randrEventBase_; }
  // The server's file descriptor, for waiting on events.
  int fd() const;

  // The screen's size in pixels and millimetres as the server has it now:
  // Xlib keeps the figures of connection setup and updates them from the
  // screen-change events it is sent, which the shared connection asks for.
  struct PhysicalSize {
    int width = 0, height = 0, mmWidth = 0, mmHeight = 0;
  };
  PhysicalSize physicalSize();

  void markDead() { dead_.store(true); }
  // Looks at the socket without reading from it and marks the connection dead
  // when the server has hung up, so that no request runs into the lost
  // server (Xlib's locks are not sound after that). True while alive. Needs
  // no lock: another thread reading the socket meanwhile cannot make it look
  // closed.
  bool probe();

 private:
  Connection(_XDisplay* display, std::string name);
  _XDisplay* display_;
  std::string name_;
  unsigned long root_ = 0;
  int screen_ = 0;
  int randrMajor_ = 0;
  int randrMinor_ = 0;
  int randrEventBase_ = 0;
  std::atomic<bool> dead_{false};
  std::recursive_mutex lock_;
};

// Collects the X errors of the requests made on this thread while it lives.
// finish() waits for the server to process them (XSync) and returns the first
// error code, 0 when there was none.
class ErrorTrap {
 public:
  explicit ErrorTrap(Connection& connection);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  int finish();

 private:
  Connection& connection_;
  int* outer_;
  int error_ = 0;
  bool finished_ = false;
};

}  // namespace mirava::x11
