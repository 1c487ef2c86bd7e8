#pragma once
// A real window manager (openbox) on a test's X server, and plain client
// windows it manages. start() returns once the manager has taken the screen
// (its EWMH check window is up); destroying the object stops it.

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
  // Empty when openbox is missing or does not take the screen; `why` says why.
  static std::unique_ptr<WindowManager> start(const std::string& displayName, std::string* why = nullptr);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  WindowManager(pid_t pid, std::unique_ptr<TempDir> home) : pid_(pid), home_(std::move(home)) {}
  pid_t pid_;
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
