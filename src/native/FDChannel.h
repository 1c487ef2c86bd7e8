#pragma once
// A connected stream socket as a byte channel. Owns the descriptor from
// construction on. Reads run on the owner's serial queue and deliver onData
// there; writes run one at a time, in order, on a serial queue of the
// channel's own ("Mirava.fd.write"), each calling its `done` exactly once.
// close() may be called from any thread, is idempotent, and onClosed reaches
// the owner's queue once, after the descriptor is gone. The channel keeps the
// owner's queue alive: its socket and its last release live there.

#include <functional>
#include <memory>
#include <mutex>

#include "model/Bytes.h"

namespace mirava {

class SerialQueue;

using SharedBytes = std::shared_ptr<const Bytes>;

class FDChannel : public std::enable_shared_from_this<FDChannel> {
 public:
  static constexpr std::size_t readChunk = 16384;

  static std::shared_ptr<FDChannel> make(int fd, std::shared_ptr<SerialQueue> queue);
  ~FDChannel();
  FDChannel(const FDChannel&) = delete;
  FDChannel& operator=(const FDChannel&) = delete;

  // Set by the owner after construction and before start().
  std::function<void(Bytes)> onData;
  std::function<void()> onClosed;

  void start();
  void send(SharedBytes bytes, std::function<void()> done);
  // Sends queued before this call that have not started are not written
  // (their `done` still runs); the one being written goes on. Any thread.
  void dropUnstarted();
  void close();

  bool isClosed() const;

 private:
  struct Impl;
  FDChannel(int fd, std::shared_ptr<SerialQueue> queue);
  void armRead();
  void readReady();
  void writeAll(const Bytes& bytes);

  std::unique_ptr<Impl> impl_;
};

}  // namespace mirava
