// The native path end to end over loopback: a dummy Xorg started by this
// program, the display session wired as the application shell wires it, and
// one to three iPad test peers admitted by credential, each acknowledging and
// decoding (libavcodec) the H.264 of its own virtual display.
//
// BM_ChangeToPicture: time from a change drawn on a virtual display (the X
// server has done it) to the decoded picture that shows it at the peer, after
// idle (with where the time went) and during typing. BM_StillScreen: what a still display costs.
// BM_SustainedRate: decoded pictures per second at every peer while each
// display changes about 60 times a second (typing and a moving cursor).
// BM_AdmissionToPicture: time from an iPad's hello to its first decoded
// picture, on the bare server and under each desktop's window manager (whose
// answer to the new output the display waits for): the first iPad, the same
// iPad once it left and came back, and another once that one left.
// See bench/README.md for the command and the figures.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/peer/TestPictures.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/x11/X11Connection.h"
#include "screens/DisplaySession.h"
#include "screens/VirtualDisplay.h"
#include "support/peer/NativePeer.h"
#include "support/screens/NativePath.h"
#include "support/screens/SessionParts.h"
#include "support/xorg/WindowManager.h"
#include "support/xorg/XServer.h"
#include "Measures.h"
#include "PictureStageLog.h"

namespace mirava {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::centreLuma;
using bench::lumaOf;
using bench::percentile;
using bench::processCpu;

// Polls `done` every millisecond; false after `limit`.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit = 10s) {
  return bench::waitUntil(done, limit);
}


// Draws on one virtual display from this thread: a desktop picture put once,
// then small changes (a grey block at the centre, or typing and the cursor).
class Drawer {
 public:
  Drawer(Display* display, const ScreenRect& rect)
      : d_(display),
        width_(static_cast<int>(rect.width)),
        height_(static_cast<int>(rect.height)),
        desktop_(test::desktopLike(width_, height_)) {
    const int screen = DefaultScreen(d_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ = XCreateWindow(d_, RootWindow(d_, screen), static_cast<int>(rect.x), static_cast<int>(rect.y),
                            static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(d_, window_);
    gc_ = XCreateGC(d_, window_, 0, nullptr);
    image_ = XCreateImage(d_, DefaultVisual(d_, screen), 24, ZPixmap, 0,
                          reinterpret_cast<char*>(desktop_.mutableData()), static_cast<unsigned>(width_),
                          static_cast<unsigned>(height_), 32, desktop_.stride());
    restore(0, 0, width_, height_);
    XSync(d_, False);
  }
  ~Drawer() {
    image_->data = nullptr;  // the picture owns the bytes
    XDestroyImage(image_);
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, window_);
    XSync(d_, False);
  }
  Drawer(const Drawer&) = delete;
  Drawer& operator=(const Drawer&) = delete;

  // A 240 x 240 block of grey at the centre; returns once the server drew it.
  void centreBlock(int grey) {
    XSetForeground(d_, gc_, static_cast<unsigned long>(grey) * 0x010101);
    XFillRectangle(d_, window_, gc_, width_ / 2 - 120, height_ / 2 - 120, 240, 240);
    XSync(d_, False);
  }

  // One step of activity: the cursor moves (its old place restored) and a
  // glyph is typed; a line full of glyphs starts over. Above the centre, the
  // typing and the cursor stay in the top quarter, clear of the centre block.
  void typeStep(int step, bool aboveCentre = false) {
    restore(cursorX_, cursorY_, 12, 20);
    const int top = aboveCentre ? 16 : height_ / 2;
    const int glyph = step % 80;
    const int line = (step / 80) % (aboveCentre ? 5 : 10);
    if (glyph == 0) restore(width_ / 8, top + line * 18, 80 * 9, 10);
    XSetForeground(d_, gc_, 0x1e1e22);
    XFillRectangle(d_, window_, gc_, width_ / 8 + glyph * 9, top + line * 18, 6, 10);
    cursorX_ = (step * 37) % (width_ - 16);
    cursorY_ = (step * 23) % ((aboveCentre ? height_ / 4 : height_) - 24);
    XSetForeground(d_, gc_, 0x000000);
    XFillRectangle(d_, window_, gc_, cursorX_, cursorY_, 12, 20);
    XFlush(d_);
  }

 private:
  void restore(int x, int y, int w, int h) {
    XPutImage(d_, window_, gc_, image_, x, y, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }

  Display* d_;
  int width_;
  int height_;
  PixelFrame desktop_;
  Window window_ = 0;
  GC gc_ = nullptr;
  XImage* image_ = nullptr;
  int cursorX_ = 0;
  int cursorY_ = 0;
};

// What one peer has decoded: a count, and when the centre first showed the
// awaited grey.
struct Watch {
  std::atomic<std::int64_t> pictures{0};
  std::mutex lock;
  std::condition_variable seen;
  std::optional<double> awaitedLuma;
  std::optional<Clock::time_point> seenAt;

  void picture(const test::DecodedPicture& picture) {
    pictures.fetch_add(1);
    std::lock_guard<std::mutex> guard(lock);
    if (!awaitedLuma || seenAt) return;
    if (std::abs(centreLuma(picture) - *awaitedLuma) <= 12) {
      seenAt = Clock::now();
      seen.notify_all();
    }
  }
  void await(double luma) {
    std::lock_guard<std::mutex> guard(lock);
    awaitedLuma = luma;
    seenAt.reset();
  }
  std::optional<Clock::time_point> waitSeen(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    seen.wait_for(guard, limit, [&] { return seenAt.has_value(); });
    return seenAt;
  }
};

// The whole path for `count` iPads, each live with its virtual display and a
// drawer on it. Everything is stopped and put back by the destructor.
class Path {
 public:
  static std::unique_ptr<Path> open(int count, std::string* why, ScreenQuality quality = ScreenQuality::sd,
                                    std::optional<test::WindowManager::Kind> desktop = std::nullopt) {
    std::unique_ptr<Path> path(new Path);
    path->desktopKind_ = desktop;
    if (!path->start(count, quality, why)) return nullptr;
    return path;
  }
  ~Path() { close(); }
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  struct Screen {
    test::PeerIPad iPad;
    std::unique_ptr<Watch> watch = std::make_unique<Watch>();
    std::unique_ptr<test::NativePeer> peer = std::make_unique<test::NativePeer>();
    std::unique_ptr<Drawer> drawer;
  };
  std::vector<Screen>& screens() { return screens_; }
  std::optional<std::int64_t> ackDelayMs() const { return session_->native()->latencyMs(); }
  // From the first hello to the first picture every peer decoded.
  double admissionToPicture() const { return admissionToPicture_; }
  // The first screen's iPad leaves; once its display is gone, it comes again
  // (or, with `another`, a new iPad comes instead). Seconds from its hello to
  // its first decoded picture; empty when that never came.
  std::optional<double> leaveAndCome(bool another, std::string* why) {
    Screen& screen = screens_.front();
    const std::string gone = screen.iPad.id;
    screen.drawer.reset();
    screen.peer->close();
    const bool removed = waitUntil([&] {
      bool listed = true;
      main_->sync([&] { listed = session_->screens()->infos().count(gone) > 0; });
      return !listed;
    });
    if (!removed) return failed(why, "the display of an iPad that left stayed");
    if (another) {
      const std::string n = std::to_string(++arrivals_ + screens_.size());
      screen.iPad = test::PeerIPad{"BEAC000" + n + "-0000-4000-8000-000000000001", "Bench iPad " + n};
      auto credential = screen.iPad.remember(*registry_);
      if (!credential) return failed(why, "cannot remember a test iPad");
      credentials_.front() = *credential;
    }
    screen.watch = std::make_unique<Watch>();
    screen.peer = std::make_unique<test::NativePeer>();
    screen.peer->onPicture = [watch = screen.watch.get()](const test::DecodedPicture& p) { watch->picture(p); };
    const auto hello = Clock::now();
    if (!screen.iPad.admit(*screen.peer, session_->native()->listeningPort(), credentials_.front()))
      return failed(why, "a test peer was not admitted again");
    if (!waitUntil([&] { return screen.watch->pictures.load() > 0; })) return failed(why, "no picture decoded");
    return std::chrono::duration<double>(Clock::now() - hello).count();
  }
  // The stream's full-range flag, from the newest picture of the first peer.
  bool fullRange() const {
    auto picture = screens_.front().peer->latestPicture();
    return picture && picture->fullRange;
  }

 private:
  Path() = default;

  std::optional<double> failed(std::string* why, const std::string& text) {
    if (why && why->empty()) *why = text;
    return std::nullopt;
  }

  bool start(int count, ScreenQuality quality, std::string* why) {
    server_ = test::XServer::start(test::XServer::Kind::dummy, why);
    if (!server_) return false;
    savedDisplay_ = x11::Connection::displayName();
    x11::Connection::setDisplayName(server_->displayName());
    savedProbe_ = DisplayCapability::probe;
    DisplayCapability::probe = VDVirtualDisplayAvailable;
    main_ = std::make_shared<SerialQueue>("Mirava.bench.main");
    setMainQueue(main_);
    x_ = XOpenDisplay(server_->displayName().c_str());
    if (!x_) return fail(why, "cannot open the X display");
    if (desktopKind_) {
      desktop_ = test::WindowManager::start(server_->displayName(), why, *desktopKind_);
      if (!desktop_) return fail(why, "the desktop did not start");
      // The program reaches the desktop's services on its session bus.
      if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedBus_ = address;
      if (!desktop_->busAddress().empty()) setenv("DBUS_SESSION_BUS_ADDRESS", desktop_->busAddress().c_str(), 1);
    }

    registry_ = std::make_shared<DeviceRegistry>();
    auto& registry = registry_;
    auto& credentials = credentials_;
    for (int i = 0; i < count; ++i) {
      Screen screen;
      const std::string n = std::to_string(i + 1);
      screen.iPad = test::PeerIPad{"BEAC000" + n + "-0000-4000-8000-000000000001", "Bench iPad " + n};
      auto credential = screen.iPad.remember(*registry);
      if (!credential) return fail(why, "cannot remember a test iPad");
      registry->updateScreen(screen.iPad.id, [quality](ScreenSettings& s) { s.quality = quality; });
      credentials.push_back(*credential);
      screens_.push_back(std::move(screen));
    }
    bool started = false;
    main_->sync([&] {
      // A display goes as soon as its iPad leaves, so that one coming again gets a new one.
      DisplaySession::Options options;
      options.grace = 0;
      session_ = DisplaySession::make(test::loopbackServer(registry), std::move(options));
      test::wireLikeShell(*session_);
      session_->native()->start();
      started = !session_->start();
    });
    if (!started) return fail(why, "the display session did not start");
    const auto hello = Clock::now();
    for (std::size_t i = 0; i < screens_.size(); ++i) {
      Screen& screen = screens_[i];
      screen.peer->onPicture = [watch = screen.watch.get()](const test::DecodedPicture& p) { watch->picture(p); };
      if (!screen.iPad.admit(*screen.peer, session_->native()->listeningPort(), credentials[i])) {
        return fail(why, "a test peer was not admitted");
      }
    }
    std::vector<ScreenRect> desktops;
    for (Screen& screen : screens_) {
      std::optional<ScreenRect> desktop;
      const bool live = waitUntil([&] {
        main_->sync([&] {
          auto it = session_->screens()->infos().find(screen.iPad.id);
          if (it != session_->screens()->infos().end() && it->second.phase.isLive()) desktop = it->second.desktop;
        });
        return desktop.has_value();
      });
      if (!live) return fail(why, "no virtual display went live");
      desktops.push_back(*desktop);
    }
    // Desktop rectangles count from the main display's corner; X counts from
    // the framebuffer's, which moves as displays are added left of or above it.
    const auto main = mainDisplayCorner();
    if (!main) return fail(why, "no main display");
    // The pointer rests on the main display, off every virtual one.
    XWarpPointer(x_, None, DefaultRootWindow(x_), 0, 0, 0, 0, main->first + 5, main->second + 5);
    for (std::size_t i = 0; i < screens_.size(); ++i) {
      ScreenRect rect = desktops[i];
      rect.x += main->first;
      rect.y += main->second;
      screens_[i].drawer = std::make_unique<Drawer>(x_, rect);
    }
    // Every peer has decoded its display before anything is measured.
    for (Screen& screen : screens_) {
      if (!waitUntil([&] { return screen.watch->pictures.load() > 0; })) return fail(why, "no picture decoded");
    }
    admissionToPicture_ = std::chrono::duration<double>(Clock::now() - hello).count();
    return true;
  }

  // Where the primary monitor lies on the framebuffer.
  std::optional<std::pair<int, int>> mainDisplayCorner() {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(x_, DefaultRootWindow(x_), True, &count);
    std::optional<std::pair<int, int>> corner;
    for (int i = 0; i < count; ++i) {
      if (monitors[i].primary || (!corner && i == 0)) corner = std::make_pair(monitors[i].x, monitors[i].y);
    }
    if (monitors) XRRFreeMonitors(monitors);
    return corner;
  }

  bool fail(std::string* why, const std::string& text) {
    if (why && why->empty()) *why = text;
    close();
    return false;
  }

  void close() {
    for (Screen& screen : screens_) {
      screen.drawer.reset();
      screen.peer->close();
    }
    if (session_) {
      std::atomic<bool> stopped{false};
      main_->sync([&] { session_->stop([&] { stopped = true; }); });
      waitUntil([&] { return stopped.load(); });
      std::weak_ptr<NativeServer> native = session_->native();
      main_->sync([&] {
        session_->native()->stop();
        session_.reset();
      });
      waitUntil([&] { return native.expired(); }, 5s);
    }
    screens_.clear();
    desktop_.reset();
    if (savedBus_)
      setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    savedBus_.reset();
    if (x_) XCloseDisplay(x_);
    x_ = nullptr;
    if (main_) {
      setMainQueue(nullptr);
      main_.reset();
      DisplayCapability::probe = savedProbe_;
    }
    if (server_) {
      x11::Connection::setDisplayName(savedDisplay_);  // the layer's connection goes before the server
      server_.reset();
    }
  }

  std::unique_ptr<test::XServer> server_;
  std::optional<test::WindowManager::Kind> desktopKind_;
  std::unique_ptr<test::WindowManager> desktop_;
  std::optional<std::string> savedBus_;
  std::shared_ptr<DeviceRegistry> registry_;
  std::vector<std::string> credentials_;
  int arrivals_ = 0;
  double admissionToPicture_ = 0;
  std::optional<std::string> savedDisplay_;
  std::function<bool()> savedProbe_;
  std::shared_ptr<SerialQueue> main_;
  Display* x_ = nullptr;
  std::shared_ptr<DisplaySession> session_;
  std::vector<Screen> screens_;
};

// The path for `count` iPads, or nothing and the run marked skipped.
std::unique_ptr<Path> openOrSkip(benchmark::State& state, int count, ScreenQuality quality = ScreenQuality::sd) {
  std::string why;
  auto path = Path::open(count, &why, quality);
  if (!path) state.SkipWithError(("no native path: " + why).c_str());
  return path;
}

// One iPad admitted into a fresh session per iteration; the time from its
// hello to its first decoded picture, then again once it left (its display
// gone) and came back, and once more for another iPad after it left too.
// The iteration's time is the three together. Arg: the desktop (0: none, then
// openbox, lxqt, xfce, mutter, kwin).
void BM_AdmissionToPicture(benchmark::State& state) {
  using Kind = test::WindowManager::Kind;
  const std::optional<Kind> kinds[] = {std::nullopt, Kind::openbox, Kind::lxqt, Kind::xfce, Kind::mutter, Kind::kwin};
  const char* names[] = {"none", "openbox", "lxqt", "xfce", "mutter", "kwin"};
  const auto index = static_cast<std::size_t>(state.range(0));
  std::vector<double> first, again, another;
  for (auto _ : state) {
    std::string why;
    auto path = Path::open(1, &why, ScreenQuality::sd, kinds[index]);
    if (!path) {
      state.SkipWithError(why.c_str());
      return;
    }
    first.push_back(path->admissionToPicture());
    auto cameBack = path->leaveAndCome(false, &why);
    auto newcomer = cameBack ? path->leaveAndCome(true, &why) : std::nullopt;
    if (!newcomer) {
      state.SkipWithError(why.c_str());
      return;
    }
    again.push_back(*cameBack);
    another.push_back(*newcomer);
    state.SetIterationTime(first.back() + again.back() + another.back());
  }
  state.SetLabel(names[index]);
  state.counters["first_s"] = percentile(first, 0.5);
  state.counters["again_s"] = percentile(again, 0.5);
  state.counters["another_s"] = percentile(another, 0.5);
  std::vector<double> all = first;
  all.insert(all.end(), again.begin(), again.end());
  all.insert(all.end(), another.begin(), another.end());
  state.counters["worst_s"] = percentile(all, 1.0);
}
BENCHMARK(BM_AdmissionToPicture)
    ->DenseRange(0, 5)
    ->ArgName("desktop")
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One iPad; each iteration draws one grey block at the centre of its display
// and waits until the peer decodes a picture that shows it. Args: typing,
// hd. typing 0: each change comes after the display has been still for
// 100 ms plus a wait that varies over one capture interval (a change after
// idle). typing 1: the display is typed on 60 times a second (above the
// block) all along, and the block is drawn between two typing steps. hd 1:
// the HD quality, the size the Wayland benchmarks stream.
void BM_ChangeToPicture(benchmark::State& state) {
  const bool typing = state.range(0) != 0;
  auto path = openOrSkip(state, 1, state.range(1) ? ScreenQuality::hd : ScreenQuality::sd);
  if (!path) return;
  Path::Screen& screen = path->screens().front();
  constexpr int kGreys[] = {48, 208, 128, 88, 168};
  std::vector<double> samples;
  // After idle, where each change's time went (during typing the marks of
  // the typed pictures would mix in).
  std::optional<bench::PictureStageLog> log;
  if (!typing) log.emplace();
  bench::StageFigures figures;
  int change = 0;
  int step = 0;
  auto next = Clock::now();
  // Typing steps 16 ms apart until `end`, or until `done` holds.
  auto type = [&](Clock::time_point end, auto done) {
    while (Clock::now() < end && !done()) {
      screen.drawer->typeStep(step++, true);
      next += 16ms;
      std::this_thread::sleep_until(next);
    }
  };
  for (auto _ : state) {
    const auto pause = std::chrono::milliseconds((change * 7) % 34);
    if (typing) {
      next = std::max(next, Clock::now());
      type(Clock::now() + pause, [] { return false; });
    } else {
      std::this_thread::sleep_for(100ms + pause);
    }
    const int grey = kGreys[change % 5];
    screen.watch->await(lumaOf(grey, path->fullRange()));
    if (log) log->clear();
    const auto drawnFrom = Clock::now();
    screen.drawer->centreBlock(grey);
    if (typing) type(drawnFrom + 3s, [&] { return screen.watch->waitSeen(0ms).has_value(); });
    const auto seen = screen.watch->waitSeen(3s);
    if (!seen) {
      state.SkipWithError("a change never reached the peer");
      break;
    }
    const double seconds = std::chrono::duration<double>(*seen - drawnFrom).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000);
    if (log) figures.add(log->way(bench::steadySeconds(drawnFrom), bench::steadySeconds(*seen)));
    ++change;
  }
  state.SetLabel(typing ? "change during typing" : "change after idle");
  if (log) figures.report(state, true);
  state.counters["median_ms"] = percentile(samples, 0.5);
  state.counters["p95_ms"] = percentile(samples, 0.95);
  state.counters["max_ms"] = percentile(samples, 1.0);
  if (auto delay = path->ackDelayMs()) state.counters["ack_ms"] = static_cast<double>(*delay);
}
BENCHMARK(BM_ChangeToPicture)
    ->ArgNames({"typing", "hd"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One iPad whose display stays still: CPU seconds per second of the whole
// process (capture, server, the peer) and pictures decoded per second, over
// five seconds after the stream settled.
void BM_StillScreen(benchmark::State& state) {
  auto path = openOrSkip(state, 1);
  if (!path) return;
  Path::Screen& screen = path->screens().front();
  double cpuPerSecond = 0;
  double rate = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(1s);  // the idle frame and any key frame re-sent on admission
    const std::int64_t before = screen.watch->pictures.load();
    const auto t0 = Clock::now();
    const double cpu0 = processCpu();
    std::this_thread::sleep_for(5s);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    cpuPerSecond = (processCpu() - cpu0) / wall;
    rate = static_cast<double>(screen.watch->pictures.load() - before) / wall;
  }
  state.counters["cpu_s/s"] = cpuPerSecond;
  state.counters["pictures/s"] = rate;
}
BENCHMARK(BM_StillScreen)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Args: number of iPads, quality (0 sd, 1 hd). Every display changes about 60
// times a second for five seconds; counters give decoded pictures per second at the slowest peer
// and on average per peer, the CPU seconds per second of this process
// (server, pipelines and encoders, and the peers' decoding) and the same
// without the peers' reader threads.
void BM_SustainedRate(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const ScreenQuality quality = state.range(1) ? ScreenQuality::hd : ScreenQuality::sd;
  auto path = openOrSkip(state, count, quality);
  if (!path) return;
  auto& screens = path->screens();
  double slowest = 0;
  double mean = 0;
  double cpuPerSecond = 0;
  double peersPerSecond = 0;
  auto peersCpu = [&screens] {
    double sum = 0;
    for (auto& screen : screens) sum += screen.peer->readerCpuSeconds();
    return sum;
  };
  for (auto _ : state) {
    int step = 0;
    auto activity = [&](std::chrono::milliseconds length) {
      const auto end = Clock::now() + length;
      for (auto next = Clock::now(); next < end; next += 16ms, ++step) {
        for (auto& screen : screens) screen.drawer->typeStep(step);
        std::this_thread::sleep_until(next + 16ms);
      }
    };
    activity(1s);  // the streams settle
    std::vector<std::int64_t> before;
    for (auto& screen : screens) before.push_back(screen.watch->pictures.load());
    const auto t0 = Clock::now();
    const double cpu0 = processCpu();
    const double peers0 = peersCpu();
    activity(5s);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    cpuPerSecond = (processCpu() - cpu0) / wall;
    peersPerSecond = (peersCpu() - peers0) / wall;
    slowest = 1e9;
    mean = 0;
    for (std::size_t i = 0; i < screens.size(); ++i) {
      const double rate = static_cast<double>(screens[i].watch->pictures.load() - before[i]) / wall;
      slowest = std::min(slowest, rate);
      mean += rate / static_cast<double>(screens.size());
    }
  }
  state.counters["fps_slowest"] = slowest;
  state.counters["fps_mean"] = mean;
  state.counters["cpu_s/s"] = cpuPerSecond;
  // The same without the peers' receiving and decoding: the Mac side's own cost.
  state.counters["mac_cpu_s/s"] = cpuPerSecond - peersPerSecond;
  if (auto delay = path->ackDelayMs()) state.counters["ack_ms"] = static_cast<double>(*delay);
}
BENCHMARK(BM_SustainedRate)
    ->ArgNames({"iPads", "hd"})
    ->ArgsProduct({{1, 3}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace mirava
