#pragma once
// One running program per user: the settings file is the user's and the
// native port the machine's, so a copy on another display would fight the
// first over both. claim() takes the lock file "instance.lock" in
// $XDG_RUNTIME_DIR/mirava and in the settings folder, in each that can hold
// it, with flock for the life of the object, so a holder that died leaves it
// free. The holder listens on a UNIX socket beside each lock
// (folder 0700, peers of other users refused) on a thread of its own, which
// serves every asking launch at once and calls onShow there when the asker
// is on the holder's display; a later launch finds the lock taken and asks
// with askToShow().

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mirava {

class SingleInstance {
 public:
  enum class Claim {
    first,  // this process holds the lock
    alreadyRunning,
    unavailable,  // no lock could be made in any folder; the caller must not run
  };

  // What a running copy answered a later launch.
  struct Answer {
    enum class Kind {
      shown,         // on the asker's display: its window was brought to the front
      attention,     // on the asker's display: the desktop keeps it behind, so it asks for attention
      otherDisplay,  // it serves `display`, another one; nothing was shown
      noAnswer,
    };
    Kind kind = Kind::noAnswer;
    std::string display;
    bool operator==(const Answer&) const = default;
  };

  // `display` is this launch's X display name ($DISPLAY); ":1" and ":1.0" are one display.
  explicit SingleInstance(const std::string& display);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Claim claim() const { return claim_; }
  // Where the lock lives (the first folder that holds it); empty when unavailable.
  const std::string& lockPath() const { return lockPath_; }
  // The folders the lock was looked for in, in order.
  const std::vector<std::string>& folders() const { return folders_; }

  // What the holder did for a launch that asked for its window.
  enum class Showing {
    raised,     // brought to the front
    attention,  // the desktop raises it for no launch without a token: it asks for the user's attention
  };

  // First only: answers later launches until the object goes; onShow runs on
  // the listening thread with the asking launch's Wayland activation token
  // (empty without one, or when it is not plain printable text), and tells
  // what it does, which the launch is answered.
  bool listen(std::function<Showing(const std::string& activationToken)> onShow);
  // Ends the listening (the socket goes); onShow is not called after it returns.
  void stopListening();
  // Already running only: asks the holder to show its window on this
  // launch's display and waits a few seconds for its answer. The token lets
  // a Wayland compositor give the holder's window the focus.
  Answer askToShow(const std::string& activationToken = "") const;

  // "1" for ":1", "host-10" for "host:10.0": one text per display.
  static std::string displayKey(const std::string& display);

 private:
  void serve();

  Claim claim_ = Claim::unavailable;
  std::string display_;
  std::vector<std::string> folders_;
  std::string lockPath_;
  std::string socketPath_;  // the holder's first socket, or the one beside the lock found taken
  std::vector<int> lockFds_;
  std::vector<std::string> socketPaths_;  // the holder's: one beside each lock held
  std::vector<int> listenFds_;
  int wakeFd_ = -1;  // eventfd that ends the listening thread
  std::function<Showing(const std::string&)> onShow_;
  std::thread listener_;
};

}  // namespace mirava
