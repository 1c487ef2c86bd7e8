// JPEG time per picture at the viewer's sizes, and frames per second that the
// viewer's server delivers to 1 and 4 long-polling clients on loopback while a
// producer stores a new picture 30 times a second (the capture rate).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser/DisplayServer.h"
#include "browser/JpegEncoder.h"
#include "platform/dispatch/ManualQueue.h"

using namespace mirava;

namespace {

// Desktop-like content: flat panels, a soft gradient, thin lines and small
// high-contrast glyph blocks, shifted by `phase` so every picture differs.
PixelFrame desktopPicture(int width, int height, int phase) {
  auto frame = PixelFrame::allocate(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = frame.mutableRow(y);
    for (int x = 0; x < width; ++x) {
      // Bytes go out in the order b, g, r, 255, four per pixel. The tests below run from the menu
      // bar down, and the first that holds picks the colour, so glyphs never land in the bar or
      // the sidebar.
      std::uint8_t b = 236, g = 236, r = 236;
      if (y < 28) {
        b = g = r = 210;  // menu bar
      } else if (x < width / 5) {
        // Since y stays below height, b runs from 180 to at most 239 and cannot wrap; halfway down
        // it is 210.
        b = static_cast<std::uint8_t>(180 + (y * 60) / height);  // sidebar gradient
        g = static_cast<std::uint8_t>(150 + (y * 40) / height);
        // A glyph cell is 7 columns by 12 rows, inked in its first 5 columns and 9 rows, and one
        // cell in five along a row is filled. At width 1536 and phase 0, x = 308 and y = 72 give
        // 44 + 6 = 50, so columns 308 to 312 of rows 72 to 80 are dark.
        r = 120;
      } else if (((x + phase) / 7 + y / 12) % 5 == 0 && (y % 12) < 9 && ((x + phase) % 7) < 5) {
        b = g = r = 30;  // text
      }
      // Drawn last, so the lines cut through the bar, the sidebar and the text alike, and they
      // stay put when the phase moves.
      if (y % 96 == 0 || x % 240 == 0) b = g = r = 160;  // window edges
      row[4 * x] = b;
      row[4 * x + 1] = g;
      row[4 * x + 2] = r;
      row[4 * x + 3] = 255;
    }
  }
  return frame;
}

void BM_JpegEncode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int quality = static_cast<int>(state.range(2));
  // Made before the timed loop, so painting is not measured; the phases 0, 3, 6 and 9 shift the
  // text between successive encodes.
  std::vector<PixelFrame> pictures;
  for (int i = 0; i < 4; ++i) pictures.push_back(desktopPicture(width, height, i * 3));
  JpegEncoder encoder;
  std::size_t bytes = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    auto jpeg = encoder.encode(pictures[n++ % pictures.size()], quality);
    // A failed encode adds no bytes but still counts in n, so failures would lower the mean size
    // below.
    bytes += jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["KiB/picture"] = static_cast<double>(bytes) / static_cast<double>(n) / 1024.0;
  // The library divides n by the CPU time it measured, as neither real nor manual time is asked
  // for.
  state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JpegEncode)
    ->Args({1536, 1152, 60})
    ->Args({1024, 768, 60})
    ->Args({1536, 1152, 80})
    ->Unit(benchmark::kMillisecond);

// One long poll on a fresh connection; the frame number it delivered, or -1.
long long pollOnce(std::uint16_t port, const std::string& token, long long after) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  long long frame = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // A negative `after` leaves the parameter out, as on a client's first poll.
    std::string request = "GET /frame.jpg?token=" + token + (after >= 0 ? "&after=" + std::to_string(after) : "") +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string reply;
      char chunk[65536];
      // Reads until the peer closes or an error comes, since no content length is parsed; the loop
      // relies on the server ending the connection after its reply.
      for (ssize_t count; (count = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, count);
      const auto header = reply.find("X-Frame-Id: ");
      // The status must open the reply, and 12 is the length of the header's name with its colon
      // and space; stoll stops at the line's end.
      if (reply.rfind("HTTP/1.1 200", 0) == 0 && header != std::string::npos) frame = std::stoll(reply.substr(header + 12));
    }
  }
  ::close(fd);
  return frame;
}

void BM_PollDelivery(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  auto main = std::make_shared<ManualQueue>();
  setMainQueue(main);
  auto store = std::make_shared<FrameStore>();
  DisplayServer server(store);
  server.start();
  // A ManualQueue runs its work only when told to, so this thread has to pump it until the port
  // appears.
  while (!server.port()) {
    main->runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::uint16_t port = *server.port();
  const std::string token = server.token();

  JpegEncoder encoder;
  std::vector<JpegBytes> jpegs;
  // Encoded once up front, so the producer only hands over ready pictures and JPEG time stays out
  // of the delivery figures.
  for (int i = 0; i < 4; ++i) jpegs.push_back(encoder.encode(desktopPicture(1536, 1152, i * 3)));
  store->snapshot(true);
  const auto generation = store->setDisplay(1, 1536, 1152);

  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long long> stored{0};
    std::atomic<long long> delivered{0};
    std::thread producer([&] {
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; !stop; ++i) {
        store->update(jpegs[i % jpegs.size()], generation);
        ++stored;
        // Steps from the previous deadline, not from now, so a late wake-up does not slow the
        // average rate.
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
      }
    });
    std::vector<std::thread> pollers;
    for (int c = 0; c < clients; ++c) {
      pollers.emplace_back([&] {
        long long after = -1;
        while (!stop) {
          const long long frame = pollOnce(port, token, after);
          // Failed polls and a repeat of the last picture are not counted; `after` then stays as
          // it was and the same question is asked again.
          if (frame >= 0 && frame != after) {
            ++delivered;
            after = frame;
          }
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Both counts are read before stopping, so pictures that arrive while the threads wind down do
    // not inflate the rates.
    const long long storedCount = stored;
    const long long deliveredCount = delivered;
    stop = true;
    // The threads hold references to this iteration's atomics, so all must be joined before the
    // scope ends.
    producer.join();
    for (auto& poller : pollers) poller.join();  // the last long polls end within 1.5 s
    state.SetIterationTime(seconds);
    state.counters["captured/s"] = static_cast<double>(storedCount) / seconds;
    // Per client: 4 clients with 360 deliveries in 3 s give 30.
    state.counters["delivered/s/client"] = static_cast<double>(deliveredCount) / seconds / clients;
  }
  setMainQueue(nullptr);
}
// One iteration is already a 3 s window; the fixed count keeps the library from repeating it to
// find its own.
BENCHMARK(BM_PollDelivery)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
