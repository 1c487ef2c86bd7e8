#pragma once
// A real window manager on a test's X server (openbox, or mutter with a
// private session bus of its own, as GNOME's display settings run in it), and
// plain client windows it manages. start() returns once the manager manages
// windows; destroying the object stops it (and its bus).

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

struct _XDisplay;

namespace mirava::test {

class WindowManager {
 public:
  enum class Kind { openbox, mutter };
  // Empty when the manager is missing or does not take the screen; `why` says why.
  static std::unique_ptr<WindowManager> start(const std::string& displayName, std::string* why = nullptr,
                                              Kind kind = Kind::openbox);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // The private session bus mutter serves its display settings on; empty for openbox.
  const std::string& busAddress() const { return bus_address_; }

 private:
  explicit WindowManager(std::unique_ptr<TempDir> home) : home_(std::move(home)) {}
  pid_t pid_ = -1;
  pid_t bus_ = -1;
  std::string bus_address_;
  std::unique_ptr<TempDir> home_;
};

// Ordinary top-level windows of a client of the test's own, asking for their
// place as a user-placed window does (USPosition).
class ClientWindows {
 public:
  static std::unique_ptr<ClientWindows> connect(const std::string& displayName);
  ~ClientWindows();
  ClientWindows(const ClientWindows&) = delete;
  ClientWindows& operator=(const ClientWindows&) = delete;

  unsigned long open(int x, int y, int width, int height);
  // Where the window's own area (inside any frame) is, in root coordinates.
  std::optional<std::pair<int, int>> place(unsigned long window);
  // Whether a window manager lists the window among those it manages.
  bool managed(unsigned long window);

 private:
  friend class WindowManager;
  explicit ClientWindows(_XDisplay* display) : display_(display) {}
  _XDisplay* display_;
};

}  // namespace mirava::test
