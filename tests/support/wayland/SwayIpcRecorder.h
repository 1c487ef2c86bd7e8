#pragma once
// A socket between a client and sway's IPC socket that passes every byte on
// both ways and keeps the payload of each command the client sends, so that a
// test sees what was asked of the real sway, in order, and not only where it
// ended. One thread of its own; the commands are read from any thread.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirava::test {

class SwayIpcRecorder {
 public:
  // Listens at `path` and passes each connection on to `sway`.
  SwayIpcRecorder(std::string path, std::string sway);
  ~SwayIpcRecorder();
  SwayIpcRecorder(const SwayIpcRecorder&) = delete;
  SwayIpcRecorder& operator=(const SwayIpcRecorder&) = delete;

  const std::string& path() const { return path_; }
  // Every command's payload ("output HEADLESS-2 mode ...; ..."), in the order sent.
  std::vector<std::string> commands() const;

 private:
  void run();

  const std::string path_;
  const std::string sway_;
  int listener_ = -1;
  int wake_ = -1;
  mutable std::mutex lock_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace mirava::test
