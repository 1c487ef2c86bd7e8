#pragma once
// A consumer of one PipeWire video node: a pw_stream on a thread loop of its
// own, connected to the PipeWire daemon of the process (XDG_RUNTIME_DIR), or
// to a remote already open, and linked to the node by the session manager.
// It asks for BGRx or BGRA memory buffers at the size given (a compositor's
// virtual monitor takes that size) or at whatever the node offers, and reads
// each buffer's crop and damage (readBuffer, parseFormat: what the producer
// wrote is checked before use). onPicture, onFormat and onError run on the
// stream's own thread; the owner sets them before start(). start() and
// stop() wait for nothing but the loop's lock, so a stalled daemon holds
// neither; once stop() returns no callback runs any more.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PixelFrame.h"

namespace mirava::pipewire {

enum class PixelFormat { bgrx, bgra };

// One buffer of the node, valid only during the onPicture call.
struct Picture {
  const std::uint8_t* data = nullptr;  // the top-left pixel of the buffer
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  PixelFormat format = PixelFormat::bgrx;
  // The part of the buffer that shows the picture; the whole buffer without crop.
  PixelRect crop;
  // Where the buffer differs from the last one handed on (buffers that
  // queued up meanwhile are passed over, their damage added here), as the
  // producer gave it: not clipped, since a compositor may give it in its
  // desktop's coordinates rather than the buffer's. Empty: not known,
  // anywhere (also when a buffer the producer numbered never came).
  std::vector<PixelRect> damage;
};

// A negotiated video format.
struct VideoFormat {
  PixelFormat format = PixelFormat::bgrx;
  int width = 0;
  int height = 0;
  bool operator==(const VideoFormat&) const = default;
};

// One buffer as its producer describes it (another process writes all of it).
struct BufferFacts {
  // The mapped memory of the buffer's first data, maxSize bytes.
  const std::uint8_t* data = nullptr;
  std::uint32_t maxSize = 0;
  // The chunk: where the picture starts, its bytes, bytes per row (0: packed).
  std::uint32_t chunkOffset = 0;
  std::uint32_t chunkSize = 0;
  std::int32_t chunkStride = 0;
  // Marked corrupted in the buffer's header or its chunk.
  bool corrupted = false;
  // A VideoCrop meta's region (x, y, width, height), when there is one.
  bool hasCrop = false;
  std::int32_t cropX = 0;
  std::int32_t cropY = 0;
  std::uint32_t cropWidth = 0;
  std::uint32_t cropHeight = 0;
  // A VideoDamage meta's bytes, when there is one.
  const void* damage = nullptr;
  std::size_t damageSize = 0;
};

struct StreamRequest {
  // The node to read; the session manager links to it.
  std::uint32_t node = 0;
  // The size asked for; 0 x 0: any size the node offers.
  int width = 0;
  int height = 0;
  // Pictures a second at most that the node may send (it sends only when
  // something changed).
  int maxFramerate = 60;
  // A remote already open (taken over by the stream); -1: the process's daemon.
  int remoteFd = -1;
  // For a node that makes its monitor at the first format's maxFramerate
  // (mutter's virtual monitor) and then also paces its pictures by it: it
  // skips a picture painted sooner than one refresh after the last, and the
  // frame it schedules instead at times never comes, so a change drawn once
  // may never arrive. Once the first format is set (the monitor made at
  // maxFramerate), the stream asks again for the same size at
  // kUnpacedFramerate: the monitor keeps its refresh, and every picture it
  // paints is sent. Where a buffer without a picture (the pointer's) then
  // comes in place of one that never did, which may have held the newest
  // picture, the node is asked for that format anew: it restarts its cast
  // and sends its whole picture again.
  bool unpaceOnceMade = false;
};

// The pictures a second asked for once an unpaced node's monitor is made:
// mutter's ceiling (43 to 50), which it takes only when asked for exactly.
constexpr int kUnpacedFramerate = 1000;

class PipeWireStream {
 public:
  // Regions of damage read from one buffer at most.
  static constexpr std::size_t kMaxDamage = 16;
  // Sides of a picture at most.
  static constexpr int kMaxSide = 16384;

  PipeWireStream();
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  std::function<void(const Picture&)> onPicture;
  // The size of the pictures from now on.
  std::function<void(int width, int height)> onFormat;
  // At most once: the stream failed, the node went away or the daemon hung
  // up. The stream does nothing more; stop() still releases it.
  std::function<void(const std::string& message)> onError;

  // Connects and begins linking; the error text when no daemon answers the
  // connection or the stream cannot be made. A stream starts once.
  std::optional<std::string> start(const StreamRequest& request);
  // Idempotent; also from inside a callback (then the loop's thread ends when
  // the stream is destroyed, which must not happen on that thread).
  void stop();

  // Buffers that had queued up behind a newer one and went back unread.
  std::uint64_t passedOver() const;
  // Buffers found waiting together at one wake, at most (1 while the
  // consumer keeps up).
  std::uint64_t mostWaiting() const;
  // Times the producer's numbering (the header's seq) skipped buffers that
  // never came; their damage is unknown, so the picture after counts as
  // changed anywhere.
  std::uint64_t missed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The damage regions of a VideoDamage meta of `size` bytes (regions of
// 16 bytes: x, y, width, height), up to the first empty one, at most
// kMaxDamage, as given (sides capped at kMaxDamageSide, so that no sum
// overflows). Empty when there is none: the whole picture counts as changed then.
constexpr int kMaxDamageSide = 1 << 24;
std::vector<PixelRect> damageRegions(const void* meta, std::size_t size);

// The picture a buffer holds in `format`: its rows lie inside the mapped
// memory and the chunk, the crop is clipped to the buffer (the whole buffer
// without one, or with an empty one); empty when the buffer holds none
// (corrupted, empty, too small for its format, rows bottom up).
std::optional<Picture> readBuffer(const BufferFacts& buffer, const VideoFormat& format);

// The video format of a Format param of `size` bytes (an SPA pod): raw video
// in BGRx or BGRA, each side 1 to kMaxSide; empty for anything else.
std::optional<VideoFormat> parseFormat(const void* pod, std::size_t size);

}  // namespace mirava::pipewire
