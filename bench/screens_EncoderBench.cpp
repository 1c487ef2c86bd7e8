// Convert + encode time per picture for the H.264 path, and the CPU a whole
// stream costs: capture (XShm) + convert (libyuv) + encode (x264) through the
// real pipeline, beside ffmpeg's x11grab + libx264 on the same display.
//
// BM_DrawToFrame: a change drawn on the display to its encoded picture, after
// quiet and during typing. BM_StillPipeline: what a still display costs.
//
// BM_ConvertEncode needs nothing. The others need an X server whose framebuffer
// can grow (the dummy Xorg of resources/xorg-dummy.conf) on $DISPLAY; without
// one they are skipped. See bench/README.md for the command and the figures.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/peer/TestPictures.h"
#include "screens/ExtendedDesktop.h"
#include "screens/H264Encoder.h"
#include "screens/ScreenPipeline.h"

namespace mirava {
namespace {

constexpr const char* kPresets[] = {"ultrafast", "superfast", "veryfast"};

// Desktop pictures in which the cursor moves and a line of text grows, as
// while someone types: small changes on a large, mostly still picture.
std::vector<PixelFrame> desktopSequence(int width, int height, int count) {
  std::vector<PixelFrame> pictures;
  for (int i = 0; i < count; ++i) {
    PixelFrame picture = test::desktopLike(width, height, i);
    test::fillRect(picture, width / 8, height / 2, 9 * i, 12, 30, 30, 34);
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

// The 16 x 16 blocks in which two pictures of one size differ: the region a
// capture announces, at the encoder's granularity.
ChangedRegion changedBlocks(const PixelFrame& before, const PixelFrame& after) {
  ChangedRegion region = ChangedRegion::nothing();
  for (int by = 0; by < after.height(); by += 16) {
    for (int bx = 0; bx < after.width(); bx += 16) {
      const int w = std::min(16, after.width() - bx), h = std::min(16, after.height() - by);
      for (int y = by; y < by + h; ++y) {
        if (std::memcmp(before.row(y) + bx * 4, after.row(y) + bx * 4, static_cast<std::size_t>(w) * 4) != 0) {
          region.add(PixelRect{bx, by, w, h});
          break;
        }
      }
    }
  }
  return region;
}

// Waits for the encoder's output thread, so a picture's time includes its delivery.
struct Delivered {
  std::mutex lock;
  std::condition_variable changed;
  std::int64_t frames = 0;
  std::int64_t bytes = 0;
  std::int64_t keyframes = 0;

  void attach(H264Encoder& encoder) {
    encoder.onFrame = [this](const WireFrame& frame) {
      std::lock_guard<std::mutex> guard(lock);
      ++frames;
      bytes += static_cast<std::int64_t>(frame.avcc.size());
      keyframes += frame.keyframe ? 1 : 0;
      changed.notify_all();
    };
    encoder.onError = [this](std::int32_t) {
      std::lock_guard<std::mutex> guard(lock);
      ++frames;
      changed.notify_all();
    };
  }
  void waitFor(std::int64_t count) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return frames >= count; });
  }
};

// Args: width, height, preset index, threads (0: x264 chooses), hints (1:
// each picture comes with the blocks that changed since the one before).
void BM_ConvertEncode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const bool hinted = state.range(4) != 0;
  H264Encoder encoder(H264Encoder::Tuning{kPresets[state.range(2)], static_cast<int>(state.range(3))});
  Delivered delivered;
  delivered.attach(encoder);
  const auto pictures = desktopSequence(width, height, 60);
  std::vector<ChangedRegion> regions;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    regions.push_back(hinted ? changedBlocks(pictures[(i + pictures.size() - 1) % pictures.size()], pictures[i])
                             : ChangedRegion::everything());
  }
  std::int64_t pts = 0;
  encoder.encode(pictures[0], ++pts);  // the session and first key frame are not timed
  delivered.waitFor(1);
  std::size_t next = 1;
  for (auto _ : state) {
    encoder.encode(pictures[next], ++pts, regions[next]);
    delivered.waitFor(pts);
    next = (next + 1) % pictures.size();
  }
  state.SetLabel(std::string(kPresets[state.range(2)]) + " threads=" + std::to_string(state.range(3)) +
                 (hinted ? " hints" : ""));
  state.counters["kB/picture"] = benchmark::Counter(static_cast<double>(delivered.bytes) / 1000.0 /
                                                    static_cast<double>(delivered.frames));
}
BENCHMARK(BM_ConvertEncode)
    ->ArgNames({"w", "h", "preset", "threads", "hints"})
    ->Args({1536, 1152, 0, 1, 1})
    ->Args({1536, 1152, 0, 1, 0})
    ->Args({1536, 1152, 1, 1, 0})
    ->Args({1536, 1152, 2, 1, 0})
    ->Args({1536, 1152, 0, 0, 0})
    ->Args({1024, 768, 0, 1, 1})
    ->Args({1024, 768, 0, 1, 0})
    ->Args({1024, 768, 1, 1, 0})
    ->Args({1024, 768, 2, 1, 0})
    ->Args({1024, 768, 0, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The BGRA to I420 step alone.
// A forced key frame in a running stream (as when an iPad asks for one):
// convert + encode + delivery. Args: width, height.
void BM_ForcedKeyframe(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  H264Encoder encoder;
  Delivered delivered;
  delivered.attach(encoder);
  const auto pictures = desktopSequence(width, height, 60);
  std::int64_t pts = 0;
  encoder.encode(pictures[0], ++pts);
  delivered.waitFor(1);
  std::size_t next = 1;
  for (auto _ : state) {
    // A few hinted delta pictures between, untimed, so that each key frame
    // follows a stream as it runs.
    state.PauseTiming();
    for (int i = 0; i < 4; ++i, next = (next + 1) % pictures.size()) {
      encoder.encode(pictures[next], ++pts, changedBlocks(pictures[(next + pictures.size() - 1) % pictures.size()], pictures[next]));
    }
    delivered.waitFor(pts);
    encoder.requestKeyframe();
    state.ResumeTiming();
    encoder.encode(pictures[next], ++pts);
    delivered.waitFor(pts);
    next = (next + 1) % pictures.size();
  }
  std::lock_guard<std::mutex> guard(delivered.lock);
  state.counters["key frames"] = static_cast<double>(delivered.keyframes);
}
BENCHMARK(BM_ForcedKeyframe)->ArgNames({"w", "h"})->Args({1536, 1152})->Args({1024, 768})->Unit(benchmark::kMillisecond);

void BM_Convert(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  PixelFrame picture = test::desktopLike(width, height);
  std::vector<std::uint8_t> y(static_cast<std::size_t>(width) * height);
  std::vector<std::uint8_t> u(y.size() / 4);
  std::vector<std::uint8_t> v(y.size() / 4);
  for (auto _ : state) {
    libyuv::ARGBToI420(picture.data(), picture.stride(), y.data(), width, u.data(), width / 2, v.data(), width / 2,
                       width, height);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_Convert)->ArgNames({"w", "h"})->Args({1536, 1152})->Args({1024, 768})->Unit(benchmark::kMillisecond);

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

// A separate X client that keeps the rectangle changing about 30 times a
// second: a desktop picture put once, then a moving cursor and typed glyphs.
// A child process, so its drawing is not counted against the pipeline.
pid_t startPainter(const std::string& display, int x, int y, int width, int height) {
  PixelFrame desktop = test::desktopLike(width, height);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) _exit(1);
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  Window window = XCreateWindow(d, RootWindow(d, screen), x, y, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect, &attributes);
  XMapRaised(d, window);
  GC gc = XCreateGC(d, window, 0, nullptr);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(desktop.mutableData()), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, desktop.stride());
  XPutImage(d, window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  image->data = nullptr;  // the frame owns the bytes
  XDestroyImage(image);
  for (int step = 0;; ++step) {
    const int cx = (step * 37) % (width - 16);
    const int cy = (step * 23) % (height - 24);
    XSetForeground(d, gc, 0x000000);
    XFillRectangle(d, window, gc, cx, cy, 12, 20);
    XSetForeground(d, gc, 0x1e1e22);
    XFillRectangle(d, window, gc, width / 8 + (step % 80) * 9, height / 2 + ((step / 80) % 10) * 18, 6, 10);
    XFlush(d);
    usleep(33000);
  }
}

void stopChild(pid_t pid, rusage* usage = nullptr) {
  kill(pid, SIGTERM);
  int status = 0;
  rusage ignored{};
  wait4(pid, &status, 0, usage ? usage : &ignored);
}

const char* displayName() { return std::getenv("DISPLAY"); }

// A virtual display of the given size with the painter drawing over it, for
// the streaming runs; nullopt (and the run marked skipped) without an X server
// that can host one.
struct PaintedDisplay {
  VDHandle handle;
  ScreenRect rect;
  pid_t painter = -1;
  int width = 0;
  int height = 0;
};

// The size comes from the run's first two arguments.
std::optional<PaintedDisplay> paintedDisplay(benchmark::State& state, std::uint32_t serial, bool paint = true) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  if (!displayName()) {
    state.SkipWithError("no $DISPLAY");
    return std::nullopt;
  }
  auto created = ExtendedDesktop::createSized("bench", serial, width, height, {1440, 0});
  if (!std::holds_alternative<VDHandle>(created)) {
    state.SkipWithError("no virtual display (needs the dummy Xorg)");
    return std::nullopt;
  }
  VDHandle handle = std::get<VDHandle>(created);
  const ScreenRect rect = ExtendedDesktop::rect(handle.displayID);
  if (!paint) return PaintedDisplay{handle, rect, -1, width, height};
  const pid_t painter = startPainter(displayName(), static_cast<int>(rect.x), static_cast<int>(rect.y), width, height);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return PaintedDisplay{handle, rect, painter, width, height};
}

// Args: display width, height, preset index, threads. One iteration streams
// for four seconds; counters give CPU seconds per streamed second and the rate.
void BM_StreamPipeline(benchmark::State& state) {
  const std::optional<PaintedDisplay> display = paintedDisplay(state, 77);
  if (!display) return;
  const int width = display->width, height = display->height;
  const VDHandle handle = display->handle;
  const pid_t painter = display->painter;
  double cpuPerSecond = 0;
  double rate = 0;
  double msPerPicture = 0;
  for (auto _ : state) {
    auto pipeline =
        ScreenPipeline::make("bench", systemCaptureHooks(),
                             H264Encoder::Tuning{kPresets[state.range(2)], static_cast<int>(state.range(3))});
    Delivered delivered;
    delivered.attach(pipeline->encoder());
    const double cpu0 = processCpu();
    const auto t0 = std::chrono::steady_clock::now();
    pipeline->start(handle, CapturableDisplay{handle.displayID, width, height}, width, height, width, height, {});
    std::this_thread::sleep_for(std::chrono::seconds(4));
    pipeline->stop();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = processCpu() - cpu0;
    std::lock_guard<std::mutex> guard(delivered.lock);
    cpuPerSecond = cpu / wall;
    rate = static_cast<double>(delivered.frames) / wall;
    msPerPicture = delivered.frames > 0 ? cpu * 1000 / static_cast<double>(delivered.frames) : 0;
  }
  stopChild(painter);
  state.SetLabel(std::string("pipeline ") + kPresets[state.range(2)] + " threads=" + std::to_string(state.range(3)));
  state.counters["cpu_s/s"] = cpuPerSecond;
  state.counters["pictures/s"] = rate;
  state.counters["cpu_ms/picture"] = msPerPicture;
}
BENCHMARK(BM_StreamPipeline)
    ->ArgNames({"w", "h", "preset", "threads"})
    ->Args({1536, 1152, 0, 1})
    ->Args({1536, 1152, 2, 1})
    ->Args({1536, 1152, 0, 0})
    ->Args({1024, 768, 0, 1})
    ->Args({1024, 768, 2, 1})
    ->Args({1024, 768, 0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Hands a capture stream's frames on to the pipeline and notes which picture
// first shows an awaited colour at a point, so that the encoded frame of
// exactly that picture can be waited for while other changes stream too.
class ProbedStream final : public CaptureStream {
 public:
  struct Probe {
    std::mutex lock;
    std::int64_t pictures = 0;
    std::optional<std::uint32_t> awaited;  // 0xRRGGBB
    int x = 0, y = 0;
    std::optional<std::int64_t> showing;  // number of the first picture that shows it

    void await(std::uint32_t rgb, int atX, int atY) {
      std::lock_guard<std::mutex> guard(lock);
      awaited = rgb;
      x = atX;
      y = atY;
      showing.reset();
    }
    void see(const CapturedFrame& frame) {
      if (frame.status != FrameStatus::complete || frame.picture.empty()) return;
      std::lock_guard<std::mutex> guard(lock);
      ++pictures;
      if (!awaited || showing) return;
      const std::uint8_t* p = frame.picture.row(y) + x * 4;
      if ((static_cast<std::uint32_t>(p[2]) << 16 | p[1] << 8 | p[0]) == *awaited) showing = pictures;
    }
    std::optional<std::int64_t> shown() {
      std::lock_guard<std::mutex> guard(lock);
      return showing;
    }
  };

  ProbedStream(std::shared_ptr<CaptureStream> inner, Probe& probe) : inner_(std::move(inner)), probe_(probe) {}
  std::optional<std::string> start(std::shared_ptr<Queue> queue) override {
    inner_->onFrame = [this](const CapturedFrame& frame) {
      probe_.see(frame);
      if (onFrame) onFrame(frame);
    };
    inner_->onStop = [this](const std::string& message) {
      if (onStop) onStop(message);
    };
    return inner_->start(std::move(queue));
  }
  void stop() override { inner_->stop(); }
  void updateConfiguration(const StreamConfiguration& configuration) override {
    inner_->updateConfiguration(configuration);
  }
  StreamConfiguration configuration() const override { return inner_->configuration(); }
  std::uint32_t displayID() const override { return inner_->displayID(); }

 private:
  std::shared_ptr<CaptureStream> inner_;
  Probe& probe_;
};

// Time from a change drawn on the display (the server has done it) to the
// encoded picture that shows it at the pipeline's output, at the default
// settings. Args: width, height, typing. typing 0: the whole display is
// recoloured after 100 ms of quiet (a change after idle). typing 1: a
// 240 x 240 block above the painter's window is recoloured while the painter
// types and moves its cursor 30 times a second; the waits before the changes
// vary over one capture interval.
void BM_DrawToFrame(benchmark::State& state) {
  const bool typing = state.range(2) != 0;
  const std::optional<PaintedDisplay> display = paintedDisplay(state, 79, typing);
  if (!display) return;
  const int width = display->width, height = display->height;
  const VDHandle handle = display->handle;
  const ScreenRect rect = display->rect;
  Display* d = XOpenDisplay(displayName());
  if (!d) {
    if (display->painter > 0) stopChild(display->painter);
    state.SkipWithError("cannot open the X display");
    return;
  }
  const int blockX = typing ? width - 300 : 0;
  const int blockY = typing ? 40 : 0;
  const int blockWidth = typing ? 240 : width;
  const int blockHeight = typing ? 240 : height;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0xFF0000;
  Window window = XCreateWindow(d, DefaultRootWindow(d), static_cast<int>(rect.x) + blockX,
                                static_cast<int>(rect.y) + blockY, static_cast<unsigned>(blockWidth),
                                static_cast<unsigned>(blockHeight), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(d, window);
  XSync(d, False);
  ProbedStream::Probe probe;
  CaptureHooks hooks = systemCaptureHooks();
  auto makeStream = hooks.makeStream;
  hooks.makeStream = [makeStream, &probe](const CapturableDisplay& target, int w, int h, const FloatRect& source) {
    return std::make_shared<ProbedStream>(makeStream(target, w, h, source), probe);
  };
  auto pipeline = ScreenPipeline::make("bench", hooks);
  Delivered delivered;
  delivered.attach(pipeline->encoder());
  pipeline->start(handle, CapturableDisplay{handle.displayID, width, height}, width, height, width, height, {});
  delivered.waitFor(1);
  std::uint32_t colour = 0xFF0000;
  int change = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(typing ? (change * 7) % 34 : 100));
    colour ^= 0xFF00FF;
    probe.await(colour, blockX + blockWidth / 2, blockY + blockHeight / 2);
    const auto drawnFrom = std::chrono::steady_clock::now();
    XSetWindowBackground(d, window, colour);
    XClearWindow(d, window);
    XSync(d, False);
    std::optional<std::int64_t> shown;
    const auto limit = drawnFrom + std::chrono::seconds(3);
    while (!(shown = probe.shown()) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!shown) {
      state.SkipWithError("the change never reached a picture");
      break;
    }
    delivered.waitFor(*shown);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - drawnFrom).count());
    ++change;
  }
  pipeline->stop();
  if (display->painter > 0) stopChild(display->painter);
  XDestroyWindow(d, window);
  XCloseDisplay(d);
  state.SetLabel(typing ? "change during typing" : "change after idle");
}
BENCHMARK(BM_DrawToFrame)
    ->ArgNames({"w", "h", "typing"})
    ->Args({1536, 1152, 0})
    ->Args({1536, 1152, 1})
    ->Args({1024, 768, 0})
    ->Args({1024, 768, 1})
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// A still display: CPU seconds per second and pictures per second of the
// whole pipeline over four seconds after its first picture. Args: width, height.
void BM_StillPipeline(benchmark::State& state) {
  const std::optional<PaintedDisplay> display = paintedDisplay(state, 76, false);
  if (!display) return;
  const int width = display->width, height = display->height;
  const VDHandle handle = display->handle;
  double cpuPerSecond = 0;
  double rate = 0;
  for (auto _ : state) {
    auto pipeline = ScreenPipeline::make("bench");
    Delivered delivered;
    delivered.attach(pipeline->encoder());
    pipeline->start(handle, CapturableDisplay{handle.displayID, width, height}, width, height, width, height, {});
    delivered.waitFor(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the idle frame
    std::int64_t before = 0;
    {
      std::lock_guard<std::mutex> guard(delivered.lock);
      before = delivered.frames;
    }
    const double cpu0 = processCpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpuPerSecond = (processCpu() - cpu0) / wall;
    {
      std::lock_guard<std::mutex> guard(delivered.lock);
      rate = static_cast<double>(delivered.frames - before) / wall;
    }
    pipeline->stop();
  }
  state.SetLabel("still screen");
  state.counters["cpu_s/s"] = cpuPerSecond;
  state.counters["pictures/s"] = rate;
}
BENCHMARK(BM_StillPipeline)
    ->ArgNames({"w", "h"})
    ->Args({1536, 1152})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Args: display width, height, threads (0: ffmpeg's default). ffmpeg grabs the
// same rectangle at 30 pictures a second for four seconds.
void BM_StreamFfmpeg(benchmark::State& state) {
  const std::optional<PaintedDisplay> display = paintedDisplay(state, 78);
  if (!display) return;
  const int width = display->width, height = display->height;
  const VDHandle handle = display->handle;
  const ScreenRect rect = display->rect;
  const pid_t painter = display->painter;
  double cpuPerSecond = 0;
  bool ran = false;
  for (auto _ : state) {
    std::vector<std::string> args{"ffmpeg", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-framerate", "30",
                                  "-video_size", std::to_string(width) + "x" + std::to_string(height), "-i",
                                  std::string(displayName()) + "+" + std::to_string(rect.x) + "," +
                                      std::to_string(rect.y),
                                  "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                                  "-pix_fmt", "yuv420p"};
    if (state.range(2) > 0) args.insert(args.end(), {"-threads", std::to_string(state.range(2))});
    args.insert(args.end(), {"-f", "null", "-"});
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("ffmpeg", argv.data());
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    cpuPerSecond = cpuSeconds(usage) / wall;
  }
  stopChild(painter);
  if (!ran) {
    state.SkipWithError("ffmpeg failed (is the Debian ffmpeg package installed?)");
    return;
  }
  state.SetLabel("ffmpeg x11grab ultrafast threads=" + (state.range(2) > 0 ? std::to_string(state.range(2)) : std::string("default")));
  state.counters["cpu_s/s"] = cpuPerSecond;
}
BENCHMARK(BM_StreamFfmpeg)
    ->ArgNames({"w", "h", "threads"})
    ->Args({1536, 1152, 0})
    ->Args({1536, 1152, 1})
    ->Args({1024, 768, 0})
    ->Args({1024, 768, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace mirava
