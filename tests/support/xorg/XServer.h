#pragma once
// A real X server for one test: Xorg on the dummy video driver (its framebuffer
// can grow, so virtual displays work) or Xvfb (fixed framebuffer). The server
// picks a free display number itself (-displayfd); destroying the object stops
// it and removes its log directory, and its lock file and socket while they
// are still its own.

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

#include "support/TempDir.h"

namespace mirava::test {

class XServer {
 public:
  enum class Kind { dummy, xvfb };

  // Empty when the server program is missing or does not come up; `why` then
  // says what went wrong.
  static std::unique_ptr<XServer> start(Kind kind, std::string* why = nullptr);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N"
  const std::string& displayName() const { return name_; }
  int number() const { return number_; }
  pid_t pid() const { return pid_; }
  Kind kind() const { return kind_; }

  struct SocketIdentity {
    dev_t device;
    ino_t inode;
    long changedSeconds;
    long changedNanoseconds;
    bool operator==(const SocketIdentity&) const = default;
  };

 private:
  XServer(Kind kind, pid_t pid, int number, std::unique_ptr<TempDir> dir);
  // One attempt; `lost`: the server exited before it took a number.
  static std::unique_ptr<XServer> startOnce(Kind kind, std::string* why, bool& lost);
  void stop();

  Kind kind_;
  pid_t pid_;
  int number_;
  std::string name_;
  std::unique_ptr<TempDir> dir_;
  std::optional<SocketIdentity> socket_;  // of the socket the server made
};

}  // namespace mirava::test
