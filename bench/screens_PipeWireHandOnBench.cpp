// How often PipeWire hands a picture on late: a video node of this program's
// own (the tests' PipeWireProducer, a driver that starts a cycle with each
// buffer it queues, as mutter does) feeds the program's PipeWireStream, in a
// pipewire and wireplumber of their own.
//
// BM_KeptBack/pictures:P/gap_us:G: each try sends P pictures, G µs apart (the
// first once the try before it has arrived), the last of a fresh colour, and
// waits 300 ms for the stream to show it. A try whose last picture did not
// come is counted in `kept_back`; the same picture is then sent again until
// it shows, as a compositor's next frame would bring it. Manual time: from
// the last picture's queueing to the stream's callback, for the tries that
// came. See bench/README.md for the command and the figures.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipewire/PipeWireStream.h"
#include "support/wayland/PipeWireOnly.h"
#include "support/wayland/PipeWireProducer.h"
#include "Measures.h"

namespace mirava {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSide = 64;

// The colour of the newest picture the stream handed on.
struct Shown {
  std::mutex lock;
  std::condition_variable changed;
  std::uint32_t colour = 0;
  Clock::time_point at;

  void take(const pipewire::Picture& picture) {
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, picture.data, sizeof pixel);
    std::lock_guard<std::mutex> guard(lock);
    colour = pixel & 0xFFFFFF;
    at = Clock::now();
    changed.notify_all();
  }
  // When `wanted` showed; empty when it did not within `limit`.
  std::optional<Clock::time_point> await(std::uint32_t wanted, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    if (!changed.wait_for(guard, limit, [&] { return colour == wanted; })) return std::nullopt;
    return at;
  }
};

void BM_KeptBack(benchmark::State& state) {
  const int pictures = static_cast<int>(state.range(0));
  const auto gap = std::chrono::microseconds(state.range(1));
  test::PipeWireOnly pipewire;
  std::string why;
  if (!pipewire.start(&why)) return state.SkipWithError(why.c_str());
  auto producer = test::PipeWireProducer::start({kSide, kSide, 4}, &why);
  if (!producer) return state.SkipWithError(why.c_str());
  Shown shown;
  pipewire::PipeWireStream stream;
  stream.onPicture = [&](const pipewire::Picture& picture) { shown.take(picture); };
  pipewire::StreamRequest request;
  request.node = producer->node();
  request.width = kSide;
  request.height = kSide;
  if (auto error = stream.start(request)) return state.SkipWithError(error->c_str());
  if (!producer->awaitLinked()) return state.SkipWithError("the stream did not link");

  // Sends the picture until it shows.
  auto sendUntilShown = [&](std::uint32_t colour) {
    for (int i = 0; i < 20; ++i) {
      producer->send({});
      if (shown.await(colour, 1s)) return true;
    }
    return false;
  };
  std::uint32_t colour = 0x202020;
  producer->paint({0, 0, kSide, kSide}, colour);
  if (!sendUntilShown(colour)) return state.SkipWithError("the first picture never came");

  std::vector<double> came;
  int keptBack = 0, tries = 0;
  for (auto _ : state) {
    ++tries;
    for (int p = 1; p < pictures; ++p) {
      producer->paint({0, 0, kSide, kSide}, 0x010000 * (p + 1) + 0x40);
      producer->send({});
      std::this_thread::sleep_for(gap);
    }
    colour = colour == 0x202020 ? 0xC0C0C0 : 0x202020;
    producer->paint({0, 0, kSide, kSide}, colour);
    const auto sent = Clock::now();
    if (!producer->send({})) return state.SkipWithError("the producer had no free buffer");
    if (auto at = shown.await(colour, 300ms)) {
      const double seconds = std::chrono::duration<double>(*at - sent).count();
      came.push_back(seconds * 1000);
      state.SetIterationTime(std::max(seconds, 0.0));
      continue;
    }
    ++keptBack;
    state.SetIterationTime(0.3);
    if (!sendUntilShown(colour)) return state.SkipWithError("a picture never came, sent again for 20 s");
  }
  state.counters["kept_back"] = keptBack;
  state.counters["kept_back_ratio"] = tries ? static_cast<double>(keptBack) / tries : 0;
  if (!came.empty()) {
    state.counters["median_ms"] = bench::percentile(came, 0.5);
    state.counters["p95_ms"] = bench::percentile(came, 0.95);
  }
  state.SetLabel("PipeWire " + test::PipeWireProducer::libraryVersion());
}

// Each picture once the one before came; two or three back to back; the
// same 1 ms apart.
BENCHMARK(BM_KeptBack)
    ->ArgNames({"pictures", "gap_us"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({3, 0})
    ->Args({2, 1000})
    ->Args({3, 1000})
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirava

BENCHMARK_MAIN();
