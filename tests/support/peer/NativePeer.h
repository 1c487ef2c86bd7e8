#pragma once
// The iPad test peer on a socket: connects to a loopback port, sends the
// messages a test tells it to (hello, device, ready, videoStatus, zoom
// viewports, ...), reassembles what the Mac sends with WireParser, answers each
// ping with a pong and each frame with an ack (both can be switched off), and
// decodes the frames it receives. A reader thread of its own does the
// receiving; every method may be called from the test's thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <atomic>
#include <thread>
#include <vector>

#include "model/Bytes.h"
#include "model/Wire.h"
#include "model/WireFrame.h"
#include "support/peer/H264Decoder.h"

namespace mirava::test {

// The `frame` payload back into its parts; empty when its lengths do not fit.
std::optional<WireFrame> parseFramePayload(const Bytes& payload);

class NativePeer {
 public:
  struct Options {
    bool ackFrames = true;
    bool answerPings = true;
  };

  NativePeer();
  explicit NativePeer(Options options);
  ~NativePeer();
  NativePeer(const NativePeer&) = delete;
  NativePeer& operator=(const NativePeer&) = delete;

  // Connects to 127.0.0.1 or ::1 only; false for any other host or when nobody listens.
  bool connect(std::uint16_t port, const std::string& host = "127.0.0.1");
  // False once the connection is closed.
  bool send(WireType type, const Bytes& payload = {});
  bool send(WireType type, std::string_view text);
  // Closes the socket and stops the reader; idempotent.
  void close();
  void setAckFrames(bool on);
  // Acknowledges every frame received while acknowledgements were off; false
  // once the connection is closed.
  bool acknowledgeHeld();
  // Called on the reader thread with every picture decoded, as it is decoded
  // (before latestPicture() shows it). Set it before connect().
  std::function<void(const DecodedPicture& picture)> onPicture;

  // Everything received, in order (frames and pings included).
  std::vector<WireMessage> messages() const;
  std::size_t count(WireType type) const;
  // True once `predicate` holds over the messages received so far.
  bool waitUntil(const std::function<bool(const std::vector<WireMessage>&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForCount(WireType type, std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the Mac closed the connection (or close() was called).
  bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool closed() const;

  // The decoded video.
  std::size_t framesReceived() const;
  std::size_t keyframesReceived() const;
  std::size_t decodeFailures() const;
  std::optional<DecodedPicture> latestPicture() const;
  bool waitForPictures(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // CPU seconds the reader thread has spent (receiving and decoding), as of
  // the last message it handled: what a benchmark takes off the process's
  // figure to tell the Mac side's own cost.
  double readerCpuSeconds() const { return readerCpu_.load(); }

 private:
  void readLoop();
  void received(const WireMessage& message);
  bool sendRaw(const Bytes& bytes);

  Options options_;
  int fd_ = -1;
  std::thread reader_;
  std::mutex sendLock_;

  mutable std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  std::vector<WireMessage> messages_;
  bool closed_ = false;
  std::size_t frames_ = 0;
  std::size_t keyframes_ = 0;
  std::size_t decoded_ = 0;
  std::size_t failures_ = 0;
  std::size_t unacknowledged_ = 0;
  std::optional<DecodedPicture> latest_;
  H264Decoder decoder_;  // used by the reader thread only
  std::atomic<double> readerCpu_{0};
};

}  // namespace mirava::test
