#include "platform/kwin/KWinWorker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include "kde-output-device-v2-client.h"
#include "platform/wayland/Roundtrip.h"
#include "kde-output-management-v2-client.h"
#include "kde-output-order-v1-client.h"
#include "screencast-client.h"

namespace mirava::kwin {

namespace {

using Clock = std::chrono::steady_clock;

// A closed or absent KWin is looked for again this often.
constexpr auto kReconnectPause = std::chrono::seconds(1);
// While KWin grants this program no casts, it is asked again this often: KWin
// decides once per connection, from desktop entries it re-reads at most every
// 1.5 s (KF6), so an entry installed just before the program started, or
// while it runs, counts only on a later connection.
constexpr auto kGrantRecheck = std::chrono::seconds(2);
// Short: the worker answers nothing meanwhile, and a late answer only waits for the next check.
constexpr auto kGrantCheckLimit = std::chrono::milliseconds(300);

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

std::string text(const char* value) { return value ? value : ""; }

}  // namespace

// Everything of the Wayland connection; touched on the worker's thread only,
// except `commands_` and `quit_` under `lock_`.
struct KWinWorker::Impl {
  struct Mode {
    std::int32_t width = 0;
    std::int32_t height = 0;
  };
  struct Device {
    Impl* impl = nullptr;
    std::uint32_t global = 0;
    kde_output_device_v2* proxy = nullptr;
    Output output;
    std::map<kde_output_device_mode_v2*, Mode> modes;
    kde_output_device_mode_v2* currentMode = nullptr;
    bool done = false;
  };
  struct WlOutput {
    wl_output* proxy = nullptr;
    std::string name;
  };
  struct PendingCast {
    Impl* impl = nullptr;
    std::uint64_t id = 0;
    zkde_screencast_stream_unstable_v1* proxy = nullptr;
    std::function<void(Result<std::unique_ptr<Cast>>)> done;
    Clock::time_point deadline;
    bool answered = false;
  };
  struct PendingConfig {
    Impl* impl = nullptr;
    std::uint64_t id = 0;
    kde_output_configuration_v2* proxy = nullptr;
    std::function<void(std::optional<Failure>)> done;
    Clock::time_point deadline;
  };
  // A request made before the registry was read, run once it was.
  struct Waiting {
    std::function<void()> run;
    std::function<void(Failure)> fail;
    Clock::time_point deadline;
  };

  KWinWorker* owner = nullptr;
  Clock::duration timeout{};

  std::mutex lock;
  std::deque<std::function<void()>> commands;
  bool quit = false;
  int wake = -1;
  std::thread thread;

  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_callback* initialSync = nullptr;
  // The globals are known and bound; `ready` once the bound objects told their state.
  bool bound = false;
  bool ready = false;
  Clock::time_point nextConnect{};
  Clock::time_point nextGrantCheck{};
  zkde_screencast_unstable_v1* screencast = nullptr;
  std::uint32_t screencastGlobal = 0;
  kde_output_management_v2* management = nullptr;
  std::uint32_t managementGlobal = 0;
  kde_output_order_v1* order = nullptr;
  std::uint32_t orderGlobal = 0;
  std::map<std::uint32_t, std::unique_ptr<Device>> devices;
  std::map<std::uint32_t, WlOutput> outputs;
  std::vector<std::string> orderNames;
  std::vector<std::string> orderPending;
  std::map<std::uint64_t, std::unique_ptr<PendingCast>> casts;
  std::map<std::uint64_t, std::unique_ptr<PendingConfig>> configs;
  std::vector<Waiting> waiting;
  std::uint64_t nextID = 1;
  bool outputsDirty = false;
  std::optional<Availability> told;

  // --- the thread ---

  void post(std::function<void()> command) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (quit) return;
      commands.push_back(std::move(command));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
  }

  void run() {
    for (;;) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (quit) break;
        now.swap(commands);
      }
      if (!display && Clock::now() >= nextConnect) connect();
      for (auto& command : now) command();
      wait();
      expire();
      recheckGrant();
      publish();
    }
    disconnect(Failure{Failure::Kind::Closed, "the client went away"});
  }

  // Waits for KWin's events, a command or the next deadline.
  void wait() {
    pollfd fds[2] = {{wake, POLLIN, 0}, {-1, 0, 0}};
    bool reading = false;
    if (display) {
      while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
      reading = true;
      fds[1].fd = wl_display_get_fd(display);
      fds[1].events = POLLIN;
      // What KWin does not take now stays buffered; poll tells when it can take more.
      if (wl_display_flush(display) < 0 && errno == EAGAIN) fds[1].events |= POLLOUT;
    }
    const int got = ::poll(fds, display ? 2 : 1, waitMillis());
    if (got > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto read = ::read(wake, &count, sizeof count);
    }
    if (!reading) return;
    if (got > 0 && (fds[1].revents & POLLIN)) {
      if (wl_display_read_events(display) < 0) return disconnect(lost());
    } else {
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0 || (fds[1].revents & (POLLERR | POLLHUP)))
      return disconnect(lost());
    wl_display_flush(display);
  }

  int waitMillis() const {
    Clock::time_point next = display ? Clock::time_point::max() : nextConnect;
    if (display && ready && !screencast) next = nextGrantCheck;
    for (const auto& [id, cast] : casts)
      if (!cast->answered) next = std::min(next, cast->deadline);
    for (const auto& [id, config] : configs) next = std::min(next, config->deadline);
    for (const auto& entry : waiting) next = std::min(next, entry.deadline);
    if (next == Clock::time_point::max()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
  }

  // KWin refuses casts where it composites without OpenGL, and says so only
  // in its words (5.27 cast with software compositing; 6.x refuses: "OpenGL
  // compositing is required for screencasting", later "Unsupported
  // compositing type").
  static Failure refusal(const std::string& error) {
    std::string lower = error;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool compositing = lower.find("compositing") != std::string::npos || lower.find("opengl") != std::string::npos;
    return Failure{compositing ? Failure::Kind::NeedsOpenGL : Failure::Kind::Rejected, error};
  }

  // Where KWin grants no casts: a connection of a moment tells whether it
  // would now, and only then is the real one made again (the requests in
  // flight fail as on a broken connection).
  void recheckGrant() {
    if (!display || !ready || screencast || Clock::now() < nextGrantCheck) return;
    nextGrantCheck = Clock::now() + kGrantRecheck;
    if (!grantedNow()) return;
    disconnect(lost());
    connect();
  }

  static bool grantedNow() {
    wl_display* probe = wl_display_connect(nullptr);
    if (!probe) return false;
    bool offered = false;
    static const wl_registry_listener listener = {
        [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
          if (text(interface) == zkde_screencast_unstable_v1_interface.name) *static_cast<bool*>(data) = true;
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(probe);
    wl_registry_add_listener(registry, &listener, &offered);
    // Bounded: a stalled KWin holds this thread no longer than the limit.
    const bool listed = wayland::roundtripBy(probe, Clock::now() + kGrantCheckLimit);
    wl_registry_destroy(registry);
    wl_display_disconnect(probe);
    return listed && offered;
  }

  static Failure lost() { return Failure{Failure::Kind::Unreachable, "the connection to KWin broke"}; }

  // --- connection ---

  void connect() {
    nextConnect = Clock::now() + kReconnectPause;
    nextGrantCheck = Clock::now() + kGrantRecheck;
    display = wl_display_connect(nullptr);
    if (!display) return;
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, this);
    initialSync = wl_display_sync(display);
    wl_callback_add_listener(initialSync, &syncListener, this);
    wl_display_flush(display);
  }

  // Drops every object of the connection; pending requests fail with `why`.
  void disconnect(Failure why) {
    for (auto& entry : waiting) entry.fail(why);
    waiting.clear();
    for (auto& [id, cast] : casts) {
      if (!cast->answered) {
        answerCast(*cast, why);
      } else {
        const std::uint64_t closedID = id;
        owner->deliver([owner = owner, closedID] { owner->castClosed(closedID); });
      }
      if (cast->proxy) zkde_screencast_stream_unstable_v1_destroy(cast->proxy);
    }
    casts.clear();
    for (auto& [id, config] : configs) {
      owner->deliver([done = std::move(config->done), why] { done(why); });
      kde_output_configuration_v2_destroy(config->proxy);
    }
    configs.clear();
    for (auto& [global, device] : devices) dropDevice(*device);
    devices.clear();
    for (auto& [global, output] : outputs) wl_output_destroy(output.proxy);
    outputs.clear();
    if (screencast) zkde_screencast_unstable_v1_destroy(screencast);
    if (management) kde_output_management_v2_destroy(management);
    if (order) kde_output_order_v1_destroy(order);
    if (initialSync) wl_callback_destroy(initialSync);
    if (registry) wl_registry_destroy(registry);
    screencast = nullptr;
    management = nullptr;
    order = nullptr;
    initialSync = nullptr;
    registry = nullptr;
    screencastGlobal = managementGlobal = orderGlobal = 0;
    orderNames.clear();
    orderPending.clear();
    const bool was = display != nullptr;
    if (display) wl_display_disconnect(display);
    display = nullptr;
    bound = false;
    ready = false;
    nextConnect = Clock::now() + kReconnectPause;
    if (was) {
      outputsDirty = true;
      publish();
    }
  }

  void dropDevice(Device& device) {
    for (auto& [mode, size] : device.modes) kde_output_device_mode_v2_destroy(mode);
    device.modes.clear();
    if (device.proxy) kde_output_device_v2_destroy(device.proxy);
    device.proxy = nullptr;
  }

  Availability availability() const {
    return Availability{display != nullptr && ready, screencast != nullptr, management != nullptr,
                        !devices.empty()};
  }

  // Tells the owner what changed since it was last told.
  void publish() {
    const Availability now = availability();
    if (ready || !display) {
      if (!told || !(*told == now)) {
        told = now;
        owner->deliver([owner = owner, now] {
          if (owner->events_.availability) owner->events_.availability(now);
        });
      }
    }
    if (!outputsDirty || (display && !ready)) return;
    outputsDirty = false;
    OutputState state;
    for (const auto& [global, device] : devices)
      if (device->done) state.outputs.push_back(device->output);
    state.order = orderNames;
    owner->deliver([owner = owner, state = std::move(state)] {
      if (owner->events_.outputs) owner->events_.outputs(state);
    });
  }

  // --- registry ---

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* self = static_cast<Impl*>(data);
    const std::string kind = text(interface);
    if (kind == zkde_screencast_unstable_v1_interface.name && !self->screencast && version >= 2) {
      self->screencast = static_cast<zkde_screencast_unstable_v1*>(
          wl_registry_bind(registry, name, &zkde_screencast_unstable_v1_interface, std::min(version, 3u)));
      self->screencastGlobal = name;
    } else if (kind == kde_output_management_v2_interface.name && !self->management) {
      self->management = static_cast<kde_output_management_v2*>(
          wl_registry_bind(registry, name, &kde_output_management_v2_interface, std::min(version, 3u)));
      self->managementGlobal = name;
    } else if (kind == kde_output_order_v1_interface.name && !self->order) {
      self->order = static_cast<kde_output_order_v1*>(wl_registry_bind(registry, name, &kde_output_order_v1_interface, 1));
      kde_output_order_v1_add_listener(self->order, &orderListener, self);
      self->orderGlobal = name;
    } else if (kind == kde_output_device_v2_interface.name) {
      auto device = std::make_unique<Device>();
      device->impl = self;
      device->global = name;
      device->proxy = static_cast<kde_output_device_v2*>(
          wl_registry_bind(registry, name, &kde_output_device_v2_interface, std::min(version, 2u)));
      kde_output_device_v2_add_listener(device->proxy, &deviceListener, device.get());
      self->devices[name] = std::move(device);
    } else if (kind == wl_output_interface.name && version >= 4) {
      WlOutput output;
      output.proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 4));
      self->outputs[name] = output;
      wl_output_add_listener(output.proxy, &outputListener, &self->outputs[name]);
    }
  }

  static void globalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<Impl*>(data);
    if (auto it = self->devices.find(name); it != self->devices.end()) {
      self->dropDevice(*it->second);
      self->devices.erase(it);
      self->outputsDirty = true;
    }
    if (auto it = self->outputs.find(name); it != self->outputs.end()) {
      wl_output_destroy(it->second.proxy);
      self->outputs.erase(it);
    }
    if (name == self->screencastGlobal && self->screencast) {
      zkde_screencast_unstable_v1_destroy(self->screencast);
      self->screencast = nullptr;
    }
    if (name == self->managementGlobal && self->management) {
      kde_output_management_v2_destroy(self->management);
      self->management = nullptr;
    }
  }

  static void synced(void* data, wl_callback* callback, std::uint32_t) {
    auto* self = static_cast<Impl*>(data);
    wl_callback_destroy(callback);
    if (callback != self->initialSync) return;
    self->initialSync = nullptr;
    if (!self->bound) {
      // The first answer ends the globals; the objects bound in answer to
      // them tell their first state (an output's name, a device's mode)
      // before the answer to a second one.
      self->bound = true;
      self->initialSync = wl_display_sync(self->display);
      wl_callback_add_listener(self->initialSync, &syncListener, self);
      return;
    }
    self->ready = true;
    self->outputsDirty = true;
    auto now = std::move(self->waiting);
    self->waiting.clear();
    for (auto& entry : now) entry.run();
  }

  // --- output devices ---

  static void geometry(void* data, kde_output_device_v2*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                       std::int32_t, const char* make, const char* model, std::int32_t transform) {
    auto* device = static_cast<Device*>(data);
    device->output.x = x;
    device->output.y = y;
    device->output.make = text(make);
    device->output.model = text(model);
    device->output.transform = transform;
  }
  static void currentMode(void* data, kde_output_device_v2*, kde_output_device_mode_v2* mode) {
    static_cast<Device*>(data)->currentMode = mode;
  }
  static void mode(void* data, kde_output_device_v2*, kde_output_device_mode_v2* mode) {
    auto* device = static_cast<Device*>(data);
    device->modes[mode] = Mode{};
    kde_output_device_mode_v2_add_listener(mode, &modeListener, device);
  }
  static void deviceDone(void* data, kde_output_device_v2*) {
    auto* device = static_cast<Device*>(data);
    if (auto it = device->modes.find(device->currentMode); it != device->modes.end()) {
      device->output.pixelWidth = it->second.width;
      device->output.pixelHeight = it->second.height;
    }
    device->done = true;
    device->impl->outputsDirty = true;
  }
  static void scale(void* data, kde_output_device_v2*, wl_fixed_t factor) {
    static_cast<Device*>(data)->output.scale = wl_fixed_to_double(factor);
  }
  static void enabled(void* data, kde_output_device_v2*, std::int32_t on) {
    static_cast<Device*>(data)->output.enabled = on != 0;
  }
  static void uuid(void* data, kde_output_device_v2*, const char* value) {
    static_cast<Device*>(data)->output.uuid = text(value);
  }
  static void deviceName(void* data, kde_output_device_v2*, const char* value) {
    static_cast<Device*>(data)->output.name = text(value);
  }
  static void ignoreText(void*, kde_output_device_v2*, const char*) {}
  static void ignoreNumber(void*, kde_output_device_v2*, std::uint32_t) {}

  static void modeSize(void* data, kde_output_device_mode_v2* mode, std::int32_t width, std::int32_t height) {
    auto* device = static_cast<Device*>(data);
    device->modes[mode] = Mode{width, height};
  }
  static void modeRefresh(void*, kde_output_device_mode_v2*, std::int32_t) {}
  static void modePreferred(void*, kde_output_device_mode_v2*) {}
  static void modeRemoved(void* data, kde_output_device_mode_v2* mode) {
    auto* device = static_cast<Device*>(data);
    device->modes.erase(mode);
    if (device->currentMode == mode) device->currentMode = nullptr;
    kde_output_device_mode_v2_destroy(mode);
  }

  // --- wl_output (only its name, to cast it) ---

  static void outputGeometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                             const char*, const char*, std::int32_t) {}
  static void outputMode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
  static void outputDone(void*, wl_output*) {}
  static void outputScale(void*, wl_output*, std::int32_t) {}
  static void outputName(void* data, wl_output*, const char* name) { static_cast<WlOutput*>(data)->name = text(name); }
  static void outputDescription(void*, wl_output*, const char*) {}

  // --- output order ---

  static void orderOutput(void* data, kde_output_order_v1*, const char* name) {
    static_cast<Impl*>(data)->orderPending.push_back(text(name));
  }
  static void orderDone(void* data, kde_output_order_v1*) {
    auto* self = static_cast<Impl*>(data);
    self->orderNames = std::move(self->orderPending);
    self->orderPending.clear();
    self->outputsDirty = true;
  }

  // --- casts ---

  // Runs `run` now when the registry was read, else once it is.
  void whenReady(std::function<void()> run, std::function<void(Failure)> fail) {
    if (ready) return run();
    if (!display) return fail(Failure{Failure::Kind::Unreachable, "KWin's Wayland display cannot be reached"});
    waiting.push_back(Waiting{std::move(run), std::move(fail), Clock::now() + timeout});
  }

  void answerCast(PendingCast& cast, Result<std::uint32_t> node) {
    cast.answered = true;
    auto done = std::move(cast.done);
    if (!node) {
      owner->deliver([done = std::move(done), failure = node.failure()] { done(failure); });
      return;
    }
    std::weak_ptr<KWinWorker> weak = owner->weak_from_this();
    owner->deliver([weak, id = cast.id, node = node.value(), done = std::move(done)] {
      auto worker = weak.lock();
      if (!worker) return done(Failure{Failure::Kind::Closed, "the client went away"});
      done(std::make_unique<Cast>(worker, id, node));
    });
  }

  void startCast(CastRequest request, std::function<void(Result<std::unique_ptr<Cast>>)> done) {
    const Clock::time_point deadline = Clock::now() + timeout;
    auto fail = [this, done](Failure failure) {
      owner->deliver([done, failure] { done(failure); });
    };
    whenReady(
        [this, request, done, fail, deadline] {
          if (!screencast)
            return fail(Failure{Failure::Kind::NotGranted, "KWin does not offer its screen casts to this program"});
          zkde_screencast_stream_unstable_v1* proxy = nullptr;
          if (!request.virtualName.empty()) {
            proxy = zkde_screencast_unstable_v1_stream_virtual_output(
                screencast, request.virtualName.c_str(), request.width, request.height,
                wl_fixed_from_double(request.scale), static_cast<std::uint32_t>(request.pointer));
          } else {
            wl_output* output = nullptr;
            for (const auto& [global, known] : outputs)
              if (known.name == request.output) output = known.proxy;
            if (!output) return fail(Failure{Failure::Kind::Rejected, "KWin lists no output " + request.output});
            proxy = zkde_screencast_unstable_v1_stream_output(screencast, output,
                                                              static_cast<std::uint32_t>(request.pointer));
          }
          auto cast = std::make_unique<PendingCast>();
          cast->impl = this;
          cast->id = nextID++;
          cast->proxy = proxy;
          cast->done = done;
          cast->deadline = deadline;
          zkde_screencast_stream_unstable_v1_add_listener(proxy, &castListener, cast.get());
          casts[cast->id] = std::move(cast);
        },
        fail);
  }

  void endCast(std::uint64_t id) {
    auto it = casts.find(id);
    if (it == casts.end()) return;
    if (it->second->proxy) zkde_screencast_stream_unstable_v1_close(it->second->proxy);
    casts.erase(it);
  }

  static void castCreated(void* data, zkde_screencast_stream_unstable_v1*, std::uint32_t node) {
    auto* cast = static_cast<PendingCast*>(data);
    // One that came after its time-out is not wanted any more.
    if (cast->answered) return cast->impl->endCast(cast->id);
    cast->impl->answerCast(*cast, node);
  }
  static void castFailed(void* data, zkde_screencast_stream_unstable_v1*, const char* error) {
    auto* cast = static_cast<PendingCast*>(data);
    Impl* impl = cast->impl;
    const std::uint64_t id = cast->id;
    if (!cast->answered) impl->answerCast(*cast, refusal(text(error)));
    impl->endCast(id);
  }
  static void castEnded(void* data, zkde_screencast_stream_unstable_v1*) {
    auto* cast = static_cast<PendingCast*>(data);
    Impl* impl = cast->impl;
    const std::uint64_t id = cast->id;
    if (!cast->answered) {
      impl->answerCast(*cast, Failure{Failure::Kind::Closed, "KWin closed the cast"});
    } else {
      impl->owner->deliver([owner = impl->owner, id] { owner->castClosed(id); });
    }
    zkde_screencast_stream_unstable_v1_destroy(cast->proxy);
    impl->casts.erase(id);
  }

  // --- placement ---

  void startConfig(std::vector<Placement> placements, std::function<void(std::optional<Failure>)> done) {
    const Clock::time_point deadline = Clock::now() + timeout;
    auto fail = [this, done](Failure failure) {
      owner->deliver([done, failure] { done(failure); });
    };
    whenReady(
        [this, placements, done, fail, deadline] {
          if (!management)
            return fail(Failure{Failure::Kind::NotGranted, "KWin does not offer its output management to this program"});
          std::vector<std::pair<kde_output_device_v2*, const Placement*>> moves;
          for (const auto& placement : placements) {
            kde_output_device_v2* proxy = nullptr;
            for (const auto& [global, device] : devices)
              if (device->output.name == placement.output) proxy = device->proxy;
            if (!proxy) return fail(Failure{Failure::Kind::Rejected, "KWin lists no output " + placement.output});
            moves.push_back({proxy, &placement});
          }
          auto config = std::make_unique<PendingConfig>();
          config->impl = this;
          config->id = nextID++;
          config->proxy = kde_output_management_v2_create_configuration(management);
          config->done = done;
          config->deadline = deadline;
          kde_output_configuration_v2_add_listener(config->proxy, &configListener, config.get());
          for (const auto& [proxy, placement] : moves)
            kde_output_configuration_v2_position(config->proxy, proxy, placement->x, placement->y);
          kde_output_configuration_v2_apply(config->proxy);
          configs[config->id] = std::move(config);
        },
        fail);
  }

  void endConfig(PendingConfig* config, std::optional<Failure> failure) {
    owner->deliver([done = std::move(config->done), failure] { done(failure); });
    kde_output_configuration_v2_destroy(config->proxy);
    configs.erase(config->id);
  }
  static void applied(void* data, kde_output_configuration_v2*) {
    auto* config = static_cast<PendingConfig*>(data);
    config->impl->endConfig(config, std::nullopt);
  }
  static void refused(void* data, kde_output_configuration_v2*) {
    auto* config = static_cast<PendingConfig*>(data);
    config->impl->endConfig(config, Failure{Failure::Kind::Rejected, "KWin did not apply the output configuration"});
  }

  // --- deadlines ---

  // Removes each entry of `entries` whose deadline passed, after `fail` told it.
  template <class Entries, class Fail>
  static void dropDue(Entries& entries, Clock::time_point now, Fail fail) {
    for (auto it = entries.begin(); it != entries.end();) {
      if (fail(*it, now)) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }

  void expire() {
    const auto now = Clock::now();
    const Failure late{Failure::Kind::TimedOut, "KWin did not answer in time"};
    dropDue(waiting, now, [&](Waiting& entry, Clock::time_point at) {
      if (entry.deadline > at) return false;
      entry.fail(late);
      return true;
    });
    for (auto& [id, cast] : casts)
      if (!cast->answered && cast->deadline <= now) answerCast(*cast, late);
    // A configuration's object stays until KWin answers, which may never come:
    // its answer is told now, and the object goes.
    dropDue(configs, now, [&](auto& entry, Clock::time_point at) {
      if (entry.second->deadline > at) return false;
      owner->deliver([done = std::move(entry.second->done), late] { done(late); });
      kde_output_configuration_v2_destroy(entry.second->proxy);
      return true;
    });
  }

  static kde_output_device_v2_listener deviceEvents();
  static kde_output_configuration_v2_listener configEvents();
  static const wl_registry_listener registryListener;
  static const wl_callback_listener syncListener;
  static const kde_output_device_v2_listener deviceListener;
  static const kde_output_device_mode_v2_listener modeListener;
  static const wl_output_listener outputListener;
  static const kde_output_order_v1_listener orderListener;
  static const zkde_screencast_stream_unstable_v1_listener castListener;
  static const kde_output_configuration_v2_listener configListener;
};

const wl_registry_listener KWinWorker::Impl::registryListener = {&Impl::global, &Impl::globalRemove};
const wl_callback_listener KWinWorker::Impl::syncListener = {&Impl::synced};
// Set one by one over an empty listener: newer protocol files add events
// after these, which the versions bound above never send, so they stay empty
// (and no compiler asks for them).
kde_output_device_v2_listener KWinWorker::Impl::deviceEvents() {
  kde_output_device_v2_listener events{};
  events.geometry = &Impl::geometry;
  events.current_mode = &Impl::currentMode;
  events.mode = &Impl::mode;
  events.done = &Impl::deviceDone;
  events.scale = &Impl::scale;
  events.edid = &Impl::ignoreText;
  events.enabled = &Impl::enabled;
  events.uuid = &Impl::uuid;
  events.serial_number = &Impl::ignoreText;
  events.eisa_id = &Impl::ignoreText;
  events.capabilities = &Impl::ignoreNumber;
  events.overscan = &Impl::ignoreNumber;
  events.vrr_policy = &Impl::ignoreNumber;
  events.rgb_range = &Impl::ignoreNumber;
  events.name = &Impl::deviceName;
  return events;
}
const kde_output_device_v2_listener KWinWorker::Impl::deviceListener = deviceEvents();
const kde_output_device_mode_v2_listener KWinWorker::Impl::modeListener = {&Impl::modeSize, &Impl::modeRefresh,
                                                                            &Impl::modePreferred, &Impl::modeRemoved};
const wl_output_listener KWinWorker::Impl::outputListener = {&Impl::outputGeometry, &Impl::outputMode,
                                                              &Impl::outputDone,     &Impl::outputScale,
                                                              &Impl::outputName,     &Impl::outputDescription};
const kde_output_order_v1_listener KWinWorker::Impl::orderListener = {&Impl::orderOutput, &Impl::orderDone};
const zkde_screencast_stream_unstable_v1_listener KWinWorker::Impl::castListener = {&Impl::castEnded, &Impl::castCreated,
                                                                                     &Impl::castFailed};
kde_output_configuration_v2_listener KWinWorker::Impl::configEvents() {
  kde_output_configuration_v2_listener events{};
  events.applied = &Impl::applied;
  events.failed = &Impl::refused;
  return events;
}
const kde_output_configuration_v2_listener KWinWorker::Impl::configListener = configEvents();

std::shared_ptr<KWinWorker> KWinWorker::start(Queue& deliverOn, double timeoutSeconds, Events events) {
  std::shared_ptr<KWinWorker> worker(new KWinWorker());
  worker->deliverOn_ = &deliverOn;
  worker->events_ = std::move(events);
  worker->impl_ = std::make_unique<Impl>();
  Impl& impl = *worker->impl_;
  impl.owner = worker.get();
  impl.timeout = seconds(timeoutSeconds);
  impl.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl.thread = std::thread([&impl] { impl.run(); });
  return worker;
}

KWinWorker::~KWinWorker() {
  shutdown();
  if (impl_ && impl_->wake >= 0) ::close(impl_->wake);
}

void KWinWorker::shutdown() {
  *alive_ = false;
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (impl_->quit) return;
    impl_->quit = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->wake, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

void KWinWorker::deliver(std::function<void()> work) {
  deliverOn_->async([alive = alive_, work = std::move(work)] {
    if (*alive) work();
  });
}

void KWinWorker::stream(CastRequest request, std::function<void(Result<std::unique_ptr<Cast>>)> done) {
  Impl* impl = impl_.get();
  impl->post([impl, request = std::move(request), done = std::move(done)]() mutable {
    impl->startCast(std::move(request), std::move(done));
  });
}

void KWinWorker::apply(std::vector<Placement> placements, std::function<void(std::optional<Failure>)> done) {
  Impl* impl = impl_.get();
  impl->post([impl, placements = std::move(placements), done = std::move(done)]() mutable {
    impl->startConfig(std::move(placements), std::move(done));
  });
}

void KWinWorker::adopt(std::uint64_t id, Cast* cast) { casts_[id] = cast; }

void KWinWorker::close(std::uint64_t id) {
  casts_.erase(id);
  Impl* impl = impl_.get();
  impl->post([impl, id] { impl->endCast(id); });
}

void KWinWorker::castClosed(std::uint64_t id) {
  auto it = casts_.find(id);
  if (it == casts_.end()) return;
  Cast* cast = it->second;
  casts_.erase(it);
  cast->stopped_ = true;
  if (cast->onClosed) cast->onClosed();
}

}  // namespace mirava::kwin
