#pragma once
// A video node of the test's own on the session's PipeWire daemon, standing
// in for a compositor's screen cast: it drives its own graph (as mutter's
// casts do), offers BGRx memory buffers of one size and fills each picture it
// sends with the whole of its screen, its crop and the damage the test gives
// (in whatever coordinates the test chooses, so that a producer of the
// desktop's coordinates can be played). A picture for which no buffer is free
// is not sent, as a compositor drops it. It numbers its pictures and tells
// which came back, so that a test sees from here what the consumer returned.
// Test thread; every wait is bounded.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/PixelFrame.h"

namespace mirava::test {

class PipeWireProducer {
 public:
  struct Options {
    // The buffer's size; the picture is its crop, when one is sent.
    int width = 640;
    int height = 480;
    int buffers = 4;
  };

  // Connected to the daemon of XDG_RUNTIME_DIR; empty, with `why`, when the
  // node did not come up.
  static std::unique_ptr<PipeWireProducer> start(const Options& options, std::string* why = nullptr);
  // The PipeWire library's version, for a test that says what this release does.
  static std::string libraryVersion();
  ~PipeWireProducer();
  PipeWireProducer(const PipeWireProducer&) = delete;
  PipeWireProducer& operator=(const PipeWireProducer&) = delete;

  std::uint32_t node() const;
  // True once a consumer is linked and its buffers are there.
  bool awaitLinked();

  // Paints the screen (not sent yet): BGRx `colour` (0xRRGGBB) over `rect`.
  void paint(const PixelRect& rect, std::uint32_t colour);
  // Sends the screen as one picture with `damage` (none: no damage meta
  // region) and `crop` (none: the whole buffer); false when no buffer was free.
  bool send(const std::vector<PixelRect>& damage, const std::optional<PixelRect>& crop = std::nullopt);
  // The number of the last picture sent, counted from 1 (its header's seq).
  std::uint64_t sent() const;
  // True once every picture sent has left the producer: PipeWire hands the
  // node's next buffer on only once the consumer took the one before off the
  // link (its stream may not have queued that one yet).
  bool awaitHandedOn();
  // True once the buffers that carried these pictures (by number) are back.
  bool awaitReturned(const std::set<std::uint64_t>& pictures);

 private:
  struct Impl;
  PipeWireProducer();
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirava::test
