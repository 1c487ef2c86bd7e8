#pragma once
// One running program per user and X display. claim() takes a lock file in
// $XDG_RUNTIME_DIR/mirava (else the settings folder), held with flock for the
// life of the object, so a holder that died leaves it free. The holder listens
// on a UNIX socket beside the lock (folder 0700, peers of other users refused)
// and calls onShow on its own listening thread when a later launch asks;
// a later launch finds the lock taken and asks with askToShow().

#include <functional>
#include <string>
#include <thread>

namespace mirava {

class SingleInstance {
 public:
  enum class Claim {
    first,        // this process holds the lock
    alreadyRunning,
    unavailable,  // no lock could be made; the caller runs as if first
  };

  // `display` is the X display name ($DISPLAY); ":1" and ":1.0" are one display.
  explicit SingleInstance(const std::string& display);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Claim claim() const { return claim_; }
  // Where the lock lives; empty when unavailable.
  const std::string& lockPath() const { return lockPath_; }

  // First only: answers show requests until the object goes; onShow runs on the listening thread.
  bool listen(std::function<void()> onShow);
  // Ends the listening (the socket goes); onShow is not called after it returns.
  void stopListening();
  // Already running only: asks the holder to show its window and waits a few
  // seconds for its answer; whether it answered.
  bool askToShow() const;

  // "1" for ":1", "host-10" for "host:10.0"; what the lock's name is made of.
  static std::string displayKey(const std::string& display);

 private:
  void serve();

  Claim claim_ = Claim::unavailable;
  std::string lockPath_;
  std::string socketPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the listening thread
  std::function<void()> onShow_;
  std::thread listener_;
};

}  // namespace mirava
