#pragma once
// Runs Linux's usbmuxd daemon in a private mount namespace whose /run is a
// temporary directory, so its socket appears at socketPath() and it never
// touches the machine's own usbmuxd. Stopped, with the socket and pid file it
// leaves behind removed, when the object goes away. Test thread only.

#include <string>
#include <sys/types.h>

#include "support/TempDir.h"

namespace mirava::test {

class RealUSBMuxd {
 public:
  RealUSBMuxd() = default;
  ~RealUSBMuxd();
  RealUSBMuxd(const RealUSBMuxd&) = delete;
  RealUSBMuxd& operator=(const RealUSBMuxd&) = delete;

  // Empty when the daemon can run here; otherwise why not.
  static std::string missingRequirement();
  bool start();
  std::string socketPath() const { return dir_.file("usbmuxd"); }
  std::string log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace mirava::test
