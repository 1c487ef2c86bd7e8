#pragma once
// One screen's H.264 encoder over libx264: real time, no frame reordering,
// AVCC output. Only the owning pipeline calls encode(), on its queue, so calls
// never overlap. Frames (onFrame) and failures (onError) are delivered on the
// encoder's own output thread, which may run alongside later encode() calls.
// requestKeyframe() and encodedSize() may be called from any thread. Pictures
// come at their stream size already: the capture stream scales.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model/WireFrame.h"
#include "platform/PixelFrame.h"

namespace mirava {

class SerialQueue;

class H264Encoder {
 public:
  struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
  };

  // libx264 speed settings; the defaults are the measured best for real-time
  // screen content (see bench/README.md).
  struct Tuning {
    std::string preset = "ultrafast";
    int threads = 1;
  };

  // Status codes of pictures that produced no frame.
  static constexpr std::int32_t invalidSessionStatus = -12903;
  static constexpr std::int32_t encoderMalfunctionStatus = -12912;
  static constexpr std::int32_t parameterStatus = -12902;

  static constexpr int expectedFrameRate = 30;
  static constexpr int maxKeyFrameInterval = 120;          // pictures
  static constexpr int averageBitRate = 8000000;           // bits per second
  static constexpr int dataRateLimitBytes = 2000000;       // bytes in any one second

  H264Encoder();
  explicit H264Encoder(Tuning tuning);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Converts the BGRA picture to I420 and encodes it; `pts` is in
  // milliseconds. `changed` must cover every pixel in which the picture
  // differs from the last one handed to encode(); only that part is
  // converted and analysed again. It is ignored (everything counts as
  // changed) for a key frame, after a picture that produced no frame, and
  // for the first picture of a session. A picture of another size than the
  // session's starts a new session, and that picture is a key frame.
  void encode(const PixelFrame& picture, std::int64_t pts,
              const ChangedRegion& changed = ChangedRegion::everything());
  // The next picture becomes a forced key frame.
  void requestKeyframe();
  // Drops the session: the next picture starts a new one with a key frame.
  void reset();
  // Pixel size of the last key frame delivered.
  std::optional<Size> encodedSize() const;

  // Set once by the owner before the first picture.
  std::function<void(const WireFrame&)> onFrame;
  std::function<void(std::int32_t status)> onError;

 private:
  struct Session;
  struct Output;

  void deliver(Output output);
  void fail(std::int32_t status);

  Tuning tuning_;

  std::mutex lock_;  // guards session_, forceKey_, lastEncoded_, width_, height_
  std::shared_ptr<Session> session_;
  bool forceKey_ = true;
  // The session's last picture was encoded, so a region counted from it
  // holds for the next one.
  bool lastEncoded_ = false;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;

  mutable std::mutex outputLock_;  // guards outputSize_
  std::optional<Size> outputSize_;

  // Declared last so that it stops (and finishes its running handler) before
  // anything the handlers use goes away.
  std::unique_ptr<SerialQueue> outputQueue_;
};

}  // namespace mirava
