// Framing and reassembly of a stream of 200 KB pictures, beside a plain memcpy
// of the same bytes into the same place, so the cost over copying shows as a
// ratio of throughputs. Figures and the machine they came from: README.md.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "model/Wire.h"

namespace {

using namespace mirava;

constexpr std::size_t frameSize = 200 * 1024;
constexpr std::size_t messageSize = frameSize + 5;
constexpr int framesPerStream = 30;  // one second of video at the highest rate
constexpr std::uintptr_t page = 4096;

// Where the allocator puts the next block of `size` bytes: the one just freed.
std::uintptr_t nextBlock(std::size_t size) {
  auto probe = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  return reinterpret_cast<std::uintptr_t>(probe.get());
}

// A picture inside a larger buffer (as an encoder leaves it), placed so that
// the payload of a message framed from it lands `distance` bytes past it
// within a 4 KiB page. Some processors copy far slower when the destination
// is just ahead of the source in a page, so the distance is a benchmark
// argument rather than an accident of the heap.
class Picture {
 public:
  explicit Picture(std::uintptr_t distance) {
    const std::uintptr_t destination = nextBlock(messageSize) + 5;
    offset_ = (destination - distance - reinterpret_cast<std::uintptr_t>(storage_.data())) % page;
    for (std::size_t i = 0; i < frameSize; ++i) storage_[offset_ + i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  std::span<const std::uint8_t> bytes() const { return std::span(storage_).subspan(offset_, frameSize); }

 private:
  Bytes storage_ = Bytes(frameSize + page);
  std::size_t offset_ = 0;
};

void report(benchmark::State& state, const std::uint8_t* source, const std::uint8_t* payload) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * framesPerStream * frameSize);
  state.counters["distance"] = static_cast<double>((reinterpret_cast<std::uintptr_t>(payload) -
                                                    reinterpret_cast<std::uintptr_t>(source)) % page);
}

// The floor: each picture copied into a new buffer of a framed message's size, at the payload's place.
void BM_Memcpy(benchmark::State& state) {
  const Picture picture(static_cast<std::uintptr_t>(state.range(0)));
  const auto source = picture.bytes();
  const std::uint8_t* landed = nullptr;
  for (auto _ : state) {
    for (int i = 0; i < framesPerStream; ++i) {
      auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(messageSize);
      std::memcpy(copy.get() + 5, source.data(), frameSize);
      benchmark::DoNotOptimize(copy.get());
      benchmark::ClobberMemory();
      landed = copy.get() + 5;
    }
  }
  report(state, source.data(), landed);
}
BENCHMARK(BM_Memcpy)->Arg(2048)->Arg(16);

void BM_WireMessage(benchmark::State& state) {
  const Picture picture(static_cast<std::uintptr_t>(state.range(0)));
  const auto source = picture.bytes();
  const std::uint8_t* landed = nullptr;
  for (auto _ : state) {
    for (int i = 0; i < framesPerStream; ++i) {
      auto message = wireMessage(WireType::frame, source);
      benchmark::DoNotOptimize(message.data());
      landed = message.data() + 5;
    }
  }
  report(state, source.data(), landed);
}
BENCHMARK(BM_WireMessage)->Arg(2048)->Arg(16);

Bytes framedStream(std::span<const std::uint8_t> payload) {
  Bytes stream;
  stream.reserve(framesPerStream * messageSize);
  for (int i = 0; i < framesPerStream; ++i) {
    auto message = wireMessage(WireType::frame, payload);
    stream.insert(stream.end(), message.begin(), message.end());
  }
  return stream;
}

void feed(benchmark::State& state, WireParser& parser, std::span<const std::uint8_t> bytes, std::size_t chunk,
          std::size_t& messages) {
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    auto got = parser.feed(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
    if (!got) return state.SkipWithError("stream refused");
    messages += got->size();
    benchmark::DoNotOptimize(got->data());
  }
}

// Reassembly of the framed stream read in chunks of the given size: one TCP
// segment, a 64 KiB socket read, the whole second at once.
void BM_WireParser(benchmark::State& state) {
  const Bytes stream = framedStream(Picture(2048).bytes());
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    WireParser parser;
    std::size_t messages = 0;
    feed(state, parser, stream, chunk, messages);
    if (messages != framesPerStream) state.SkipWithError("lost a message");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * framesPerStream * frameSize);
}
BENCHMARK(BM_WireParser)->Arg(1460)->Arg(64 * 1024)->Arg(framesPerStream * messageSize);

// Both ends of one connection: frame every picture, then read it back in 64 KiB reads.
void BM_FrameAndParse(benchmark::State& state) {
  const Picture picture(2048);
  const auto source = picture.bytes();
  for (auto _ : state) {
    WireParser parser;
    std::size_t messages = 0;
    for (int i = 0; i < framesPerStream; ++i) {
      const Bytes message = wireMessage(WireType::frame, source);
      feed(state, parser, message, 64 * 1024, messages);
    }
    if (messages != framesPerStream) state.SkipWithError("lost a message");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * framesPerStream * frameSize);
}
BENCHMARK(BM_FrameAndParse);

}  // namespace
