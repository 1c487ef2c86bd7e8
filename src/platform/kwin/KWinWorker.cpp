/*
 * Runs a thread that holds the Wayland connection to KWin, turning requests into protocol objects
 * and KWin's events into answers. stream(), apply() and close() post commands that wake its poll
 * loop; each pass takes the queued commands, runs them, dispatches events, expires deadlines and
 * publishes what changed. A request made while the globals are still being read is parked until a
 * second sync is answered. Answers travel back through deliver(), which drops them once shutdown()
 * has cleared the alive flag. Ids link the stream objects on the thread with the Cast objects on
 * the delivery queue.
 */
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

// Declared by protocol files that have the device registry; opaque either way.
struct kde_output_device_registry_v2;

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
// How long a connection waits for room in KWin's queue of connections.
constexpr auto kConnectLimit = std::chrono::seconds(1);

// Goes through a floating point duration first, so fractions survive: 0.5 becomes 500 ms in clock
// ticks, where an integer count of seconds would give 0.
Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// A std::string must not be built from a null pointer, so a null string argument of an event
// becomes an empty string here.
std::string text(const char* value) { return value ? value : ""; }

// A handler of a listener member's own type that takes the event and leaves
// it: what this program does not read. Every event of the versions bound has
// a handler: each interface is bound at a version of its own choosing
// (kDeviceRegistryHandled for the device registry), never at a newer
// protocol file's, whose new events would meet a null member. The listeners
// are written with designated initializers, so that GCC's
// -Wmissing-field-initializers names any event a newer protocol file adds.
template <class Handler>
struct Ignore;
// Matches a plain function pointer type and deduces its parameters, so event() gets exactly the
// signature that the listener member expects.
template <class... Args>
struct Ignore<void (*)(Args...)> {
  static void event(Args...) {}
};
// Used as ignored<decltype(Events::member)>: the member's type picks the instantiation, so a
// handler of the wrong signature cannot be put in by mistake.
template <class Handler>
constexpr Handler ignored = &Ignore<Handler>::event;

// Plasma 6.7 and later hand out output devices through a registry instead of
// one global each; the registry code is built where the protocol file has it.
#ifdef KDE_OUTPUT_DEVICE_REGISTRY_V2_OUTPUT_SINCE_VERSION
constexpr bool kDeviceRegistryKnown = true;
// The registry refuses an older version.
constexpr std::uint32_t kDeviceRegistryMinimum = KDE_OUTPUT_DEVICE_REGISTRY_V2_OUTPUT_SINCE_VERSION;
// Stops the build when the protocol file's first usable registry version is newer than what the
// handlers here cover; otherwise no version could satisfy both bounds.
static_assert(kDeviceRegistryMinimum <= kDeviceRegistryHandled);
#else
// With this false, global() never reaches bindDeviceRegistry(), and devices come from their own
// globals.
constexpr bool kDeviceRegistryKnown = false;
#endif

// Tells KWin that the client is done with a device or mode where the bound
// version has a request for it; else only the proxy goes.
void release(kde_output_device_v2* device) {
#ifdef KDE_OUTPUT_DEVICE_V2_RELEASE_SINCE_VERSION
  // The #ifdef asks what the protocol file knows, this test what the object was bound at. Both are
  // needed: a request newer than the bound version is a protocol error, which ends the whole
  // connection.
  if (kde_output_device_v2_get_version(device) >= KDE_OUTPUT_DEVICE_V2_RELEASE_SINCE_VERSION)
    return kde_output_device_v2_release(device);
#endif
  kde_output_device_v2_destroy(device);
}

// A mode has no bind of its own: it takes the version of the device that announced it, so the
// check reads the version from the mode's proxy.
void release(kde_output_device_mode_v2* mode) {
#ifdef KDE_OUTPUT_DEVICE_MODE_V2_RELEASE_SINCE_VERSION
  if (kde_output_device_mode_v2_get_version(mode) >= KDE_OUTPUT_DEVICE_MODE_V2_RELEASE_SINCE_VERSION)
    return kde_output_device_mode_v2_release(mode);
#endif
  kde_output_device_mode_v2_destroy(mode);
}

}  // namespace

// Everything of the Wayland connection; touched on the worker's thread only,
// except `commands_` and `quit_` under `lock_`.
struct KWinWorker::Impl {
  // Size in pixels as modeSize() stored it; 0 x 0 between the mode's announcement and its size
  // event.
  struct Mode {
    std::int32_t width = 0;
    std::int32_t height = 0;
  };
  // Listener data of a device's proxy and also of its modes' proxies, so its address must stay
  // fixed: it lives behind a unique_ptr in `devices`.
  struct Device {
    Impl* impl = nullptr;
    // The device's global; 0 for one the device registry handed out.
    std::uint32_t global = 0;
    kde_output_device_v2* proxy = nullptr;
    // Filled piece by piece as events come in. The handlers that fill it do not mark the outputs
    // as changed; deviceDone() does that at the end of a batch.
    Output output;
    std::map<kde_output_device_mode_v2*, Mode> modes;
    // Only a key into `modes`, null when unknown. The size is looked up in deviceDone(), since it
    // may arrive after the mode was named current.
    kde_output_device_mode_v2* currentMode = nullptr;
    // False until the first complete batch; publish() leaves such a device out, so no
    // half-described output is told.
    bool done = false;
  };
  // The same screens as `devices` but as core Wayland objects: the stream request for an existing
  // output takes a wl_output, while placement takes the output device.
  struct WlOutput {
    wl_output* proxy = nullptr;
    std::string name;
  };
  // Listener data of one stream, from the request until the stream ends. It outlives the answer:
  // afterwards it is the thread's record of a running cast.
  struct PendingCast {
    Impl* impl = nullptr;
    std::uint64_t id = 0;
    zkde_screencast_stream_unstable_v1* proxy = nullptr;
    // Moved out by answerCast(), so it is empty once `answered` is set.
    std::function<void(Result<std::unique_ptr<Cast>>)> done;
    Clock::time_point deadline;
    // Set by success, failure and time-out alike. It guards against a second answer and tells
    // later events that the request is settled.
    bool answered = false;
  };
  // Listener data of one configuration. Unlike a cast, it is erased as soon as it is answered,
  // because nothing of it lives on.
  struct PendingConfig {
    Impl* impl = nullptr;
    std::uint64_t id = 0;
    kde_output_configuration_v2* proxy = nullptr;
    std::function<void(std::optional<Failure>)> done;
    Clock::time_point deadline;
    // Why KWin refused it, where it said so.
    std::string reason;
  };
  // A request made before the registry was read, run once it was.
  struct Waiting {
    // One of the two is called: `run` from synced() once the connection is ready, `fail` from
    // expire() or disconnect().
    std::function<void()> run;
    std::function<void(Failure)> fail;
    Clock::time_point deadline;
  };

  // A plain pointer, since the worker owns this object and joins the thread before it goes. A
  // shared_ptr here would form a cycle and the worker would never be destroyed.
  KWinWorker* owner = nullptr;
  Clock::duration timeout{};

  // Guards `commands` and `quit` only. It is not held while a command runs, so a posting thread
  // waits for no more than a swap of the queue.
  std::mutex lock;
  std::deque<std::function<void()>> commands;
  bool quit = false;
  // An eventfd polled next to the Wayland socket; a write to it ends a wait that may otherwise
  // have no time limit.
  int wake = -1;
  std::thread thread;

  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  // The sync in flight during start-up, first the one that ends the globals, then the one that
  // ends the first states; null once ready.
  wl_callback* initialSync = nullptr;
  // The globals are known and bound; `ready` once the bound objects told their state.
  bool bound = false;
  bool ready = false;
  // The default value lies in the past, so the first pass of run() connects without a pause.
  Clock::time_point nextConnect{};
  Clock::time_point nextGrantCheck{};
  zkde_screencast_unstable_v1* screencast = nullptr;
  // Registry names are kept because a removal event carries nothing but the number.
  std::uint32_t screencastGlobal = 0;
  kde_output_management_v2* management = nullptr;
  std::uint32_t managementGlobal = 0;
  kde_output_order_v1* order = nullptr;
  std::uint32_t orderGlobal = 0;
  // The device registry where KWin offers one (then its devices are the
  // only ones), else a device per global, bound once the globals are known.
  kde_output_device_registry_v2* deviceRegistry = nullptr;
  std::uint32_t deviceRegistryGlobal = 0;
  // Name and version of the device globals seen before the first sync. Binding them at once could
  // list each output twice if a device registry were announced later in the same batch.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> deviceGlobals;
  std::vector<std::unique_ptr<Device>> devices;
  // A std::map because its entries keep their address when others come and go: each entry is the
  // listener data of its wl_output.
  std::map<std::uint32_t, WlOutput> outputs;
  std::vector<std::string> orderNames;
  // Names of the order being received; they replace `orderNames` as a whole in orderDone(), so a
  // partial order is never published.
  std::vector<std::string> orderPending;
  std::map<std::uint64_t, std::unique_ptr<PendingCast>> casts;
  std::map<std::uint64_t, std::unique_ptr<PendingConfig>> configs;
  std::vector<Waiting> waiting;
  // Shared by casts and configurations and not reset on a disconnect, so the id of a Cast from an
  // earlier connection cannot match a stream of the present one.
  std::uint64_t nextID = 1;
  bool outputsDirty = false;
  // The last availability delivered, empty before the first. It survives a disconnect, so that
  // only real changes are told.
  std::optional<Availability> told;

  // --- the thread ---

  void post(std::function<void()> command) {
    {
      // The braces end the lock before the write, so the woken thread does not run into a mutex
      // that is still held.
      std::lock_guard<std::mutex> guard(lock);
      // After shutdown() began, a command is dropped without an answer; deliver() would discard
      // that answer anyway.
      if (quit) return;
      commands.push_back(std::move(command));
    }
    const std::uint64_t one = 1;
    // The result can be ignored: a non-blocking eventfd refuses a write only when its counter is
    // near the maximum, and then it is readable already and the thread wakes all the same.
    [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
  }

  void run() {
    for (;;) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (quit) break;
        // Takes the whole queue in one step. A command posted after this has also written to
        // `wake`, so the poll in wait() returns at once and the next pass picks it up.
        now.swap(commands);
      }
      // Connects before the commands run: a request that arrives together with a due reconnect
      // then finds a display and is parked, where it would otherwise fail as unreachable.
      if (!display && Clock::now() >= nextConnect) connect();
      for (auto& command : now) command();
      wait();
      expire();
      recheckGrant();
      // Last in the pass, so many events read together lead to one delivery of the outputs instead
      // of one for each event.
      publish();
    }
    // Frees the Wayland objects on the thread that used them. The failures handed out here reach
    // nobody, because shutdown() cleared the alive flag before it set `quit`.
    disconnect(Failure{Failure::Kind::Closed, "the client went away"});
  }

  // Waits for KWin's events, a command or the next deadline.
  void wait() {
    // The second entry becomes valid only with a display; without one, poll() is given a count of
    // 1.
    pollfd fds[2] = {{wake, POLLIN, 0}, {-1, 0, 0}};
    bool reading = false;
    // libwayland allows a read only when no undispatched events are queued, so they are dispatched
    // until it agrees. From then on the read must be either carried out or cancelled, on every
    // path.
    if (display) {
      while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
      reading = true;
      fds[1].fd = wl_display_get_fd(display);
      fds[1].events = POLLIN;
      // What KWin does not take now stays buffered; poll tells when it can take more.
      if (wl_display_flush(display) < 0 && errno == EAGAIN) fds[1].events |= POLLOUT;
    }
    // Also returns for a signal (-1) or a deadline (0). Both leave `revents` at 0, so the code
    // below cancels the read and the later steps of the pass still run.
    const int got = ::poll(fds, display ? 2 : 1, waitMillis());
    if (got > 0 && (fds[0].revents & POLLIN)) {
      // One read resets the counter to 0 however many writes it sums up; without it, poll() would
      // return immediately for ever.
      std::uint64_t count = 0;
      [[maybe_unused]] auto read = ::read(wake, &count, sizeof count);
    }
    if (!reading) return;
    // Reading only fills libwayland's queue; the handlers run in the dispatch below. A failed read
    // ends the prepared state itself, so nothing is cancelled on that path.
    if (got > 0 && (fds[1].revents & POLLIN)) {
      if (wl_display_read_events(display) < 0) return disconnect(lost());
    } else {
      wl_display_cancel_read(display);
    }
    // Dispatches before it acts on a hang-up, so events that KWin sent just before it went away
    // still reach their handlers.
    if (wl_display_dispatch_pending(display) < 0 || (fds[1].revents & (POLLERR | POLLHUP)))
      return disconnect(lost());
    // Handlers may have issued requests, such as the second sync or parked casts; they are sent
    // now instead of in the next pass.
    wl_display_flush(display);
  }

  int waitMillis() const {
    // Without a connection the next attempt is the event to wake for; with one there may be
    // nothing to wait for but KWin and commands.
    Clock::time_point next = display ? Clock::time_point::max() : nextConnect;
    if (display && ready && !screencast) next = nextGrantCheck;
    // Answered casts have no deadline any more. Counting them would make a running cast older than
    // the time-out wake the thread without pause.
    for (const auto& [id, cast] : casts)
      if (!cast->answered) next = std::min(next, cast->deadline);
    for (const auto& [id, config] : configs) next = std::min(next, config->deadline);
    for (const auto& entry : waiting) next = std::min(next, entry.deadline);
    // No deadline at all: a negative time-out makes poll() wait until a descriptor is ready.
    if (next == Clock::time_point::max()) return -1;
    // The cast cuts off fractions, hence the +1: with 2.7 ms left it yields 2 and poll() gets 3,
    // waking after the deadline and not in a busy loop just before it. A deadline 5 ms past gives
    // -4, clamped to 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
  }

  // KWin refuses casts where it composites without OpenGL, and says so only
  // in its words (5.27 cast with software compositing; 6.x refuses: "OpenGL
  // compositing is required for screencasting", later "Unsupported
  // compositing type").
  static Failure refusal(const std::string& error) {
    std::string lower = error;
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which bytes beyond ASCII have where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Either word is enough: "Unsupported compositing type" has no "opengl" in it and still counts
    // as NeedsOpenGL. An empty or other text becomes Rejected, with the text passed on as it came.
    const bool compositing = lower.find("compositing") != std::string::npos || lower.find("opengl") != std::string::npos;
    return Failure{compositing ? Failure::Kind::NeedsOpenGL : Failure::Kind::Rejected, error};
  }

  // Where KWin grants no casts: a connection of a moment tells whether it
  // would now, and only then is the real one made again (the requests in
  // flight fail as on a broken connection).
  void recheckGrant() {
    if (!display || !ready || screencast || Clock::now() < nextGrantCheck) return;
    // Moved on before the check, so that a refusal or a probe that fails also waits a full
    // interval.
    nextGrantCheck = Clock::now() + kGrantRecheck;
    if (!grantedNow()) return;
    // connect() overwrites the pause that disconnect() sets and does not look at it, so the switch
    // is immediate. If this attempt fails, run() tries again after the usual pause.
    disconnect(lost());
    connect();
  }

  static bool grantedNow() {
    // One deadline covers both connecting and listing: if the connection took 200 ms, 100 ms
    // remain for the round trip.
    const auto deadline = Clock::now() + kGrantCheckLimit;
    wl_display* probe = wayland::connectBy(deadline);
    if (!probe) return false;
    bool offered = false;
    // Static, since libwayland keeps the pointer and not a copy. The probe binds nothing; it only
    // notes whether the name was announced.
    static const wl_registry_listener listener = {
        [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
          if (text(interface) == zkde_screencast_unstable_v1_interface.name) *static_cast<bool*>(data) = true;
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(probe);
    wl_registry_add_listener(registry, &listener, &offered);
    // Bounded: a stalled KWin holds this thread no longer than the limit.
    const bool listed = wayland::roundtripBy(probe, deadline);
    wl_registry_destroy(registry);
    wl_display_disconnect(probe);
    // Counts only a listing that came to its end within the limit.
    return listed && offered;
  }

  static Failure lost() { return Failure{Failure::Kind::Unreachable, "the connection to KWin broke"}; }

  // --- connection ---

  void connect() {
    // Set before the attempt, so a failed one is repeated after the pause and not on every pass of
    // the loop.
    nextConnect = Clock::now() + kReconnectPause;
    nextGrantCheck = Clock::now() + kGrantRecheck;
    // Bounded: a KWin too busy to accept is asked again after the pause.
    display = wayland::connectBy(Clock::now() + kConnectLimit);
    if (!display) return;
    // Wayland answers requests in order: the sync is sent after the registry request, so its
    // answer comes when the present globals have been listed. Swapping the two would end the
    // listing too early.
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, this);
    initialSync = wl_display_sync(display);
    wl_callback_add_listener(initialSync, &syncListener, this);
    wl_display_flush(display);
  }

  // Drops every object of the connection; pending requests fail with `why`.
  void disconnect(Failure why) {
    // Requests are answered first, then their objects go, then the display itself: a proxy must be
    // destroyed before the connection it belongs to. Also runs without a display, when run() ends,
    // and then finds nothing to free.
    for (auto& entry : waiting) entry.fail(why);
    waiting.clear();
    for (auto& [id, cast] : casts) {
      if (!cast->answered) {
        answerCast(*cast, why);
      } else {
        const std::uint64_t closedID = id;
        // An answered entry is a running cast or one that had timed out. For the latter,
        // castClosed() finds no Cast under the id and does nothing.
        owner->deliver([owner = owner, closedID] { owner->castClosed(closedID); });
      }
      // No close request is sent, since the connection itself ends a few steps further on.
      if (cast->proxy) zkde_screencast_stream_unstable_v1_destroy(cast->proxy);
    }
    casts.clear();
    for (auto& [id, config] : configs) {
      // Every entry in `configs` is unanswered, so each one is told; `done` can be moved because
      // the map is cleared right after.
      owner->deliver([done = std::move(config->done), why] { done(why); });
      kde_output_configuration_v2_destroy(config->proxy);
    }
    configs.clear();
    for (auto& device : devices) dropDevice(*device);
    devices.clear();
    deviceGlobals.clear();
    dropDeviceRegistry();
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
    // Remembered because only the end of an existing connection has to be told.
    const bool was = display != nullptr;
    if (display) wl_display_disconnect(display);
    display = nullptr;
    bound = false;
    ready = false;
    nextConnect = Clock::now() + kReconnectPause;
    // With `display` null, publish() passes its checks and delivers an empty state and the lost
    // connection. Doing it here matters for recheckGrant(), which connects again before the pass
    // reaches its own publish().
    if (was) {
      outputsDirty = true;
      publish();
    }
  }

  void dropDevice(Device& device) {
    // Modes go before their device. Clearing the proxy afterwards makes a second call harmless.
    for (auto& [mode, size] : device.modes) release(mode);
    device.modes.clear();
    if (device.proxy) release(device.proxy);
    device.proxy = nullptr;
  }

  void removeDevice(const Device* gone) {
    // Searches by address, as devices from the registry share the global 0. After the erase the
    // Device is freed, so a caller must not use its pointer again.
    auto it = std::find_if(devices.begin(), devices.end(), [gone](const auto& device) { return device.get() == gone; });
    if (it == devices.end()) return;
    dropDevice(**it);
    devices.erase(it);
    outputsDirty = true;
  }

  void addDevice(kde_output_device_v2* proxy, std::uint32_t global) {
    auto device = std::make_unique<Device>();
    device->impl = this;
    device->global = global;
    device->proxy = proxy;
    // The listener must be in place before the next event is dispatched: libwayland drops events
    // of a proxy that has none. The pointer stays good when `devices` grows, since only the
    // unique_ptr moves.
    kde_output_device_v2_add_listener(proxy, &deviceListener, device.get());
    devices.push_back(std::move(device));
  }

  void bindDevice(std::uint32_t name, std::uint32_t version) {
    // Binds at the lower of what KWin offers and what is handled here: an offer of 7 gives 2, an
    // offer of 1 stays 1, since asking for more than was offered is a protocol error.
    addDevice(static_cast<kde_output_device_v2*>(
                  wl_registry_bind(registry, name, &kde_output_device_v2_interface, std::min(version, 2u))),
              name);
  }

  void dropDeviceRegistry() {
#ifdef KDE_OUTPUT_DEVICE_REGISTRY_V2_OUTPUT_SINCE_VERSION
    if (deviceRegistry) kde_output_device_registry_v2_destroy(deviceRegistry);
#endif
    deviceRegistry = nullptr;
    deviceRegistryGlobal = 0;
  }

  Availability availability() const {
    // A connection counts as connected only when ready, so an observer does not see a moment with
    // missing interfaces while the globals are still coming in.
    return Availability{display != nullptr && ready, screencast != nullptr, management != nullptr,
                        !devices.empty()};
  }

  // Tells the owner what changed since it was last told.
  void publish() {
    const Availability now = availability();
    // During start-up nothing is told; the comparison with `told` then keeps repeated failed
    // attempts to connect quiet after the first.
    if (ready || !display) {
      if (!told || !(*told == now)) {
        told = now;
        owner->deliver([owner = owner, now] {
          if (owner->events_.availability) owner->events_.availability(now);
        });
      }
    }
    // While start-up is running the mark stays set, so the change is told later and not lost.
    if (!outputsDirty || (display && !ready)) return;
    outputsDirty = false;
    OutputState state;
    // Built anew each time, so the observer gets a full copy of the state and needs no history to
    // make sense of it.
    for (const auto& device : devices)
      if (device->done) state.outputs.push_back(device->output);
    state.order = orderNames;
    owner->deliver([owner = owner, state = std::move(state)] {
      if (owner->events_.outputs) owner->events_.outputs(state);
    });
  }

  // --- registry ---

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    // For the screen cast, management and order interfaces the first global wins, as a null
    // pointer is the condition for binding. A later one, for instance after a removal, is bound
    // then.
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
      // Bound once it is known whether KWin offers the registry as well.
      if (!self->bound) {
        // synced() binds these when the first sync is answered and no registry was offered. A
        // global that comes after that, such as a screen plugged in later, is bound at once.
        self->deviceGlobals.emplace_back(name, version);
      } else if (!self->deviceRegistry) {
        self->bindDevice(name, version);
      }
    } else if (kind == wl_output_interface.name && version >= 4) {
      // The name event exists from wl_output version 4 on; an older one could not be matched with
      // a requested name and is not bound.
      WlOutput output;
      output.proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 4));
      self->outputs[name] = output;
      // Points at the copy in the map, not at the local variable, which ends with this block.
      wl_output_add_listener(output.proxy, &outputListener, &self->outputs[name]);
    } else if (kDeviceRegistryKnown && !self->deviceRegistry && (!self->bound || self->devices.empty())) {
      // Once devices were bound from globals, a registry that appears later is left alone, because
      // it would hand out the same outputs a second time.
      self->bindDeviceRegistry(name, kind, version);
    }
  }

  // Binds the device registry when `kind` is it, at a version it accepts;
  // every device comes with its `output` event.
  void bindDeviceRegistry([[maybe_unused]] std::uint32_t name, [[maybe_unused]] const std::string& kind,
                          [[maybe_unused]] std::uint32_t version) {
#ifdef KDE_OUTPUT_DEVICE_REGISTRY_V2_OUTPUT_SINCE_VERSION
    // The name is compared here and not in global(), because the interface symbol exists only with
    // a protocol file that has the registry.
    if (kind != kde_output_device_registry_v2_interface.name || version < kDeviceRegistryMinimum) return;
    // Never a version with events the listeners below do not have.
    auto* proxy = static_cast<kde_output_device_registry_v2*>(
        wl_registry_bind(registry, name, &kde_output_device_registry_v2_interface,
                         deviceRegistryVersion(
                             version, static_cast<std::uint32_t>(kde_output_device_registry_v2_interface.version))));
    kde_output_device_registry_v2_add_listener(proxy, &deviceRegistryListener, this);
    deviceRegistry = proxy;
    deviceRegistryGlobal = name;
#endif
  }

  static void globalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<Impl*>(data);
    // Covers a global that went away before the first sync; binding its stale name afterwards
    // would be an error.
    std::erase_if(self->deviceGlobals, [name](const auto& known) { return known.first == name; });
    for (const auto& device : self->devices) {
      if (device->global != name) continue;
      self->removeDevice(device.get());
      // Must leave the loop: removeDevice() erased from the vector being walked, so the iterator
      // and the reference `device` are no longer valid.
      break;
    }
    // Devices it handed out stay until each is removed.
    if (name == self->deviceRegistryGlobal && self->deviceRegistry) self->dropDeviceRegistry();
    if (auto it = self->outputs.find(name); it != self->outputs.end()) {
      wl_output_destroy(it->second.proxy);
      self->outputs.erase(it);
    }
    // Without the interface new casts are refused and recheckGrant() starts looking for it again.
    // Streams already made are objects of their own and keep their entries in `casts`.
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
    // A sync callback fires once, so its proxy is freed at once; the comparison after it needs
    // only the address.
    wl_callback_destroy(callback);
    if (callback != self->initialSync) return;
    self->initialSync = nullptr;
    if (!self->bound) {
      // The first answer ends the globals; the objects bound in answer to
      // them tell their first state (an output's name, a device's mode)
      // before the answer to a second one.
      self->bound = true;
      // Binding comes before the second sync below, so KWin handles the binds first and the new
      // devices' first events precede its answer.
      if (!self->deviceRegistry)
        for (const auto& [name, version] : self->deviceGlobals) self->bindDevice(name, version);
      self->deviceGlobals.clear();
      // Example of the order: globals, first answer, device binds, device events, second answer,
      // ready. Only then do parked requests find outputs by name.
      self->initialSync = wl_display_sync(self->display);
      wl_callback_add_listener(self->initialSync, &syncListener, self);
      return;
    }
    self->ready = true;
    // Set even if no output was described, so that the outputs are told once for each connection.
    self->outputsDirty = true;
    // Taken out before anything runs, so that the list being walked cannot change. `ready` is
    // already true, so each entry goes straight through.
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
  // May name a mode whose size is not known yet, so only the pointer is kept.
  static void currentMode(void* data, kde_output_device_v2*, kde_output_device_mode_v2* mode) {
    static_cast<Device*>(data)->currentMode = mode;
  }
  static void mode(void* data, kde_output_device_v2*, kde_output_device_mode_v2* mode) {
    auto* device = static_cast<Device*>(data);
    device->modes[mode] = Mode{};
    // Attached inside the event that creates the mode, since its size may be the very next event.
    // The data is the Device; modeSize() finds the mode by its proxy.
    kde_output_device_mode_v2_add_listener(mode, &modeListener, device);
  }
  static void deviceDone(void* data, kde_output_device_v2*) {
    auto* device = static_cast<Device*>(data);
    // With a current mode of 2560 x 1440 the output gets these pixel sizes here. If no current
    // mode is known, the sizes of the previous batch stay.
    if (auto it = device->modes.find(device->currentMode); it != device->modes.end()) {
      device->output.pixelWidth = it->second.width;
      device->output.pixelHeight = it->second.height;
    }
    device->done = true;
    device->impl->outputsDirty = true;
  }
  static void scale(void* data, kde_output_device_v2*, wl_fixed_t factor) {
    // The wire format is fixed point with 8 fractional bits: 384 stands for 384 / 256 = 1.5.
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
  // KWin no longer has the device (given out by the registry).
  static void deviceRemoved(void* data, kde_output_device_v2*) {
    auto* device = static_cast<Device*>(data);
    // Frees the Device and releases its proxy from within the proxy's own event, which libwayland
    // permits; nothing may follow that uses `device`.
    device->impl->removeDevice(device);
  }

#ifdef KDE_OUTPUT_DEVICE_REGISTRY_V2_OUTPUT_SINCE_VERSION
  // --- the device registry ---

  static void registryOutput(void* data, kde_output_device_registry_v2*, kde_output_device_v2* device) {
    // Passes 0 as the global, so such a device goes by its own removed event and not by that of a
    // global.
    if (device) static_cast<Impl*>(data)->addDevice(device, 0);
  }
  // Its answer to a stop, which this client does not send; the object is gone.
  static void registryFinished(void* data, kde_output_device_registry_v2*) {
    static_cast<Impl*>(data)->dropDeviceRegistry();
  }
#endif

  static void modeSize(void* data, kde_output_device_mode_v2* mode, std::int32_t width, std::int32_t height) {
    auto* device = static_cast<Device*>(data);
    device->modes[mode] = Mode{width, height};
  }
  static void modeRemoved(void* data, kde_output_device_mode_v2* mode) {
    auto* device = static_cast<Device*>(data);
    device->modes.erase(mode);
    // The pointer would otherwise dangle, and a later mode allocated at the same address could
    // pass for the current one.
    if (device->currentMode == mode) device->currentMode = nullptr;
    release(mode);
  }

  // --- wl_output (only its name, to cast it) ---

  static void outputName(void* data, wl_output*, const char* name) { static_cast<WlOutput*>(data)->name = text(name); }

  // --- output order ---

  static void orderOutput(void* data, kde_output_order_v1*, const char* name) {
    // For example the events "DP-1", "HDMI-A-1" and then done make the order {"DP-1", "HDMI-A-1"}.
    static_cast<Impl*>(data)->orderPending.push_back(text(name));
  }
  static void orderDone(void* data, kde_output_order_v1*) {
    auto* self = static_cast<Impl*>(data);
    self->orderNames = std::move(self->orderPending);
    // A moved-from vector is valid but has no promised content, so it is cleared before the next
    // batch is collected.
    self->orderPending.clear();
    self->outputsDirty = true;
  }

  // --- casts ---

  // Runs `run` now when the registry was read, else once it is.
  void whenReady(std::function<void()> run, std::function<void(Failure)> fail) {
    // Three outcomes: run now, fail now without a display, or park during start-up. A request does
    // not wait for a reconnect; the caller learns at once that KWin is not there.
    if (ready) return run();
    if (!display) return fail(Failure{Failure::Kind::Unreachable, "KWin's Wayland display cannot be reached"});
    waiting.push_back(Waiting{std::move(run), std::move(fail), Clock::now() + timeout});
  }

  void answerCast(PendingCast& cast, Result<std::uint32_t> node) {
    // Set before anything else, so that neither expire() nor a later event answers the same
    // request again.
    cast.answered = true;
    auto done = std::move(cast.done);
    if (!node) {
      owner->deliver([done = std::move(done), failure = node.failure()] { done(failure); });
      return;
    }
    // The queued answer holds the worker weakly: a strong reference would let waiting work keep
    // the worker, and with it the thread, alive.
    std::weak_ptr<KWinWorker> weak = owner->weak_from_this();
    owner->deliver([weak, id = cast.id, node = node.value(), done = std::move(done)] {
      auto worker = weak.lock();
      if (!worker) return done(Failure{Failure::Kind::Closed, "the client went away"});
      // The Cast is made on the delivery queue and not here, because the bookkeeping of Cast
      // objects in `casts_` has no lock.
      done(std::make_unique<Cast>(worker, id, node));
    });
  }

  void startCast(CastRequest request, std::function<void(Result<std::unique_ptr<Cast>>)> done) {
    // Fixed before whenReady(), so waiting counts as well: with a time-out of 5 s, a request
    // parked for 1 s leaves KWin 4 s to answer.
    const Clock::time_point deadline = Clock::now() + timeout;
    // Failures go through the queue too, so `done` is not called on the worker's thread.
    auto fail = [this, done](Failure failure) {
      owner->deliver([done, failure] { done(failure); });
    };
    // Everything is captured by value, because the call may happen long after startCast()
    // returned.
    whenReady(
        [this, request, done, fail, deadline] {
          if (!screencast)
            return fail(Failure{Failure::Kind::NotGranted, "KWin does not offer its screen casts to this program"});
          zkde_screencast_stream_unstable_v1* proxy = nullptr;
          // A non-empty virtual name selects a new output; otherwise `output` must name a known
          // one. The scale travels as fixed point: 1.25 becomes 320.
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
          // The entry is its stream's listener data. Moving the unique_ptr into the map in the
          // next step does not move the object, so the pointer stays right.
          zkde_screencast_stream_unstable_v1_add_listener(proxy, &castListener, cast.get());
          casts[cast->id] = std::move(cast);
        },
        fail);
  }

  void endCast(std::uint64_t id) {
    auto it = casts.find(id);
    // Not an error: the stream may have ended, or the connection may have broken, while the
    // command to close it was still queued.
    if (it == casts.end()) return;
    // In this protocol close is the destructor request, so it tells KWin and frees the proxy; a
    // separate destroy would free it twice.
    if (it->second->proxy) zkde_screencast_stream_unstable_v1_close(it->second->proxy);
    casts.erase(it);
  }

  static void castCreated(void* data, zkde_screencast_stream_unstable_v1*, std::uint32_t node) {
    auto* cast = static_cast<PendingCast*>(data);
    // One that came after its time-out is not wanted any more.
    if (cast->answered) return cast->impl->endCast(cast->id);
    // The entry stays in `casts` after this, so that endCast(), castEnded() and disconnect() can
    // find the running stream.
    cast->impl->answerCast(*cast, node);
  }
  static void castFailed(void* data, zkde_screencast_stream_unstable_v1*, const char* error) {
    auto* cast = static_cast<PendingCast*>(data);
    // Copied first because endCast() frees `cast`; the same holds in castEnded().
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
      // Tells the Cast's owner through onClosed. For a request that had timed out no Cast exists,
      // and castClosed() returns without effect.
      impl->owner->deliver([owner = impl->owner, id] { owner->castClosed(id); });
    }
    // KWin has ended the stream already, so only the local proxy goes and no close request is
    // sent.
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
          // Names are resolved before a configuration is created: one unknown output fails the
          // whole request and nothing is moved. The pointers refer to the lambda's own copy of the
          // placements, which lasts through this call.
          std::vector<std::pair<kde_output_device_v2*, const Placement*>> moves;
          for (const auto& placement : placements) {
            kde_output_device_v2* proxy = nullptr;
            for (const auto& device : devices)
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
          // The positions are only collected by KWin until apply is sent, so the outputs move
          // together in one step.
          for (const auto& [proxy, placement] : moves)
            kde_output_configuration_v2_position(config->proxy, proxy, placement->x, placement->y);
          kde_output_configuration_v2_apply(config->proxy);
          configs[config->id] = std::move(config);
        },
        fail);
  }

  // Ends a configuration after either answer; an empty `failure` means success. `config` is freed
  // by the erase, so callers must return right after.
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
    std::string message = "KWin did not apply the output configuration";
    // refusedFor() stored the reason from an earlier event; with an older protocol file it stays
    // empty and the plain message is used.
    if (!config->reason.empty()) message += ": " + config->reason;
    config->impl->endConfig(config, Failure{Failure::Kind::Rejected, message});
  }
  static void refusedFor(void* data, kde_output_configuration_v2*, const char* reason) {
    // Only stored: the request ends with the failed event, handled in refused().
    static_cast<PendingConfig*>(data)->reason = text(reason);
  }

  // --- deadlines ---

  // Removes each entry of `entries` whose deadline passed, after `fail` told it.
  template <class Entries, class Fail>
  static void dropDue(Entries& entries, Clock::time_point now, Fail fail) {
    for (auto it = entries.begin(); it != entries.end();) {
      // erase() returns the next valid iterator for vectors and maps alike, which is why one loop
      // serves both `waiting` and `configs`.
      if (fail(*it, now)) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }

  void expire() {
    // Taken once, so each entry is judged by the same moment. A deadline equal to `now` counts as
    // passed.
    const auto now = Clock::now();
    const Failure late{Failure::Kind::TimedOut, "KWin did not answer in time"};
    dropDue(waiting, now, [&](Waiting& entry, Clock::time_point at) {
      if (entry.deadline > at) return false;
      entry.fail(late);
      return true;
    });
    // Late casts are answered but not erased: KWin may still create the stream, and only with the
    // entry there can castCreated() close it. Erasing here would leave that stream running and its
    // listener data dangling.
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

  // The tables are static because libwayland stores only their address, so they must outlive every
  // proxy that uses them.
  static const wl_registry_listener registryListener;
  static const wl_callback_listener syncListener;
  static const kde_output_device_v2_listener deviceListener;
  static const kde_output_device_mode_v2_listener modeListener;
  static const wl_output_listener outputListener;
  static const kde_output_order_v1_listener orderListener;
  static const zkde_screencast_stream_unstable_v1_listener castListener;
  static const kde_output_configuration_v2_listener configListener;
#ifdef KDE_OUTPUT_DEVICE_REGISTRY_V2_OUTPUT_SINCE_VERSION
  static const kde_output_device_registry_v2_listener deviceRegistryListener;
#endif
};

// The events of each interface as far as the build's protocol file has them.
// Several come only at versions this client does not bind today; they have
// handlers all the same.
const wl_registry_listener KWinWorker::Impl::registryListener = {.global = &Impl::global,
                                                                 .global_remove = &Impl::globalRemove};
const wl_callback_listener KWinWorker::Impl::syncListener = {.done = &Impl::synced};

using DeviceEvents = kde_output_device_v2_listener;
// Members that came with later protocol files stand behind their own macro, so the table also
// builds with an older file. Designated initializers must follow the order of the struct, so a new
// member goes in at its place and not at the end.
const DeviceEvents KWinWorker::Impl::deviceListener = {
    .geometry = &Impl::geometry,
    .current_mode = &Impl::currentMode,
    .mode = &Impl::mode,
    .done = &Impl::deviceDone,
    .scale = &Impl::scale,
    .edid = ignored<decltype(DeviceEvents::edid)>,
    .enabled = &Impl::enabled,
    .uuid = &Impl::uuid,
    .serial_number = ignored<decltype(DeviceEvents::serial_number)>,
    .eisa_id = ignored<decltype(DeviceEvents::eisa_id)>,
    .capabilities = ignored<decltype(DeviceEvents::capabilities)>,
    .overscan = ignored<decltype(DeviceEvents::overscan)>,
    .vrr_policy = ignored<decltype(DeviceEvents::vrr_policy)>,
    .rgb_range = ignored<decltype(DeviceEvents::rgb_range)>,
    .name = &Impl::deviceName,
#ifdef KDE_OUTPUT_DEVICE_V2_HIGH_DYNAMIC_RANGE_SINCE_VERSION
    .high_dynamic_range = ignored<decltype(DeviceEvents::high_dynamic_range)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_SDR_BRIGHTNESS_SINCE_VERSION
    .sdr_brightness = ignored<decltype(DeviceEvents::sdr_brightness)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_WIDE_COLOR_GAMUT_SINCE_VERSION
    .wide_color_gamut = ignored<decltype(DeviceEvents::wide_color_gamut)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_AUTO_ROTATE_POLICY_SINCE_VERSION
    .auto_rotate_policy = ignored<decltype(DeviceEvents::auto_rotate_policy)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_ICC_PROFILE_PATH_SINCE_VERSION
    .icc_profile_path = ignored<decltype(DeviceEvents::icc_profile_path)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_BRIGHTNESS_METADATA_SINCE_VERSION
    .brightness_metadata = ignored<decltype(DeviceEvents::brightness_metadata)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_BRIGHTNESS_OVERRIDES_SINCE_VERSION
    .brightness_overrides = ignored<decltype(DeviceEvents::brightness_overrides)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_SDR_GAMUT_WIDENESS_SINCE_VERSION
    .sdr_gamut_wideness = ignored<decltype(DeviceEvents::sdr_gamut_wideness)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_COLOR_PROFILE_SOURCE_SINCE_VERSION
    .color_profile_source = ignored<decltype(DeviceEvents::color_profile_source)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_BRIGHTNESS_SINCE_VERSION
    .brightness = ignored<decltype(DeviceEvents::brightness)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_COLOR_POWER_TRADEOFF_SINCE_VERSION
    .color_power_tradeoff = ignored<decltype(DeviceEvents::color_power_tradeoff)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_DIMMING_SINCE_VERSION
    .dimming = ignored<decltype(DeviceEvents::dimming)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_REPLICATION_SOURCE_SINCE_VERSION
    .replication_source = ignored<decltype(DeviceEvents::replication_source)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_DDC_CI_ALLOWED_SINCE_VERSION
    .ddc_ci_allowed = ignored<decltype(DeviceEvents::ddc_ci_allowed)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_MAX_BITS_PER_COLOR_SINCE_VERSION
    .max_bits_per_color = ignored<decltype(DeviceEvents::max_bits_per_color)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_MAX_BITS_PER_COLOR_RANGE_SINCE_VERSION
    .max_bits_per_color_range = ignored<decltype(DeviceEvents::max_bits_per_color_range)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_AUTOMATIC_MAX_BITS_PER_COLOR_LIMIT_SINCE_VERSION
    .automatic_max_bits_per_color_limit = ignored<decltype(DeviceEvents::automatic_max_bits_per_color_limit)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_EDR_POLICY_SINCE_VERSION
    .edr_policy = ignored<decltype(DeviceEvents::edr_policy)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_SHARPNESS_SINCE_VERSION
    .sharpness = ignored<decltype(DeviceEvents::sharpness)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_PRIORITY_SINCE_VERSION
    .priority = ignored<decltype(DeviceEvents::priority)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_AUTO_BRIGHTNESS_SINCE_VERSION
    .auto_brightness = ignored<decltype(DeviceEvents::auto_brightness)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_REMOVED_SINCE_VERSION
    .removed = &Impl::deviceRemoved,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_HDR_ICC_PROFILE_PATH_SINCE_VERSION
    .hdr_icc_profile_path = ignored<decltype(DeviceEvents::hdr_icc_profile_path)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_HDR_COLOR_PROFILE_SOURCE_SINCE_VERSION
    .hdr_color_profile_source = ignored<decltype(DeviceEvents::hdr_color_profile_source)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_V2_ABM_LEVEL_SINCE_VERSION
    .abm_level = ignored<decltype(DeviceEvents::abm_level)>,
#endif
};

using ModeEvents = kde_output_device_mode_v2_listener;
// The size and the removal matter, as deviceDone() needs nothing else of a mode.
const ModeEvents KWinWorker::Impl::modeListener = {
    .size = &Impl::modeSize,
    .refresh = ignored<decltype(ModeEvents::refresh)>,
    .preferred = ignored<decltype(ModeEvents::preferred)>,
    .removed = &Impl::modeRemoved,
#ifdef KDE_OUTPUT_DEVICE_MODE_V2_FLAGS_SINCE_VERSION
    .flags = ignored<decltype(ModeEvents::flags)>,
#endif
#ifdef KDE_OUTPUT_DEVICE_MODE_V2_CVT_SINCE_VERSION
    .cvt = ignored<decltype(ModeEvents::cvt)>,
#endif
};

#ifdef KDE_OUTPUT_DEVICE_REGISTRY_V2_OUTPUT_SINCE_VERSION
const kde_output_device_registry_v2_listener KWinWorker::Impl::deviceRegistryListener = {
    .finished = &Impl::registryFinished,
    .output = &Impl::registryOutput,
};
#endif

// Only its name, to cast it.
using OutputEvents = wl_output_listener;
const OutputEvents KWinWorker::Impl::outputListener = {
    .geometry = ignored<decltype(OutputEvents::geometry)>,
    .mode = ignored<decltype(OutputEvents::mode)>,
    .done = ignored<decltype(OutputEvents::done)>,
    .scale = ignored<decltype(OutputEvents::scale)>,
    .name = &Impl::outputName,
    .description = ignored<decltype(OutputEvents::description)>,
};

const kde_output_order_v1_listener KWinWorker::Impl::orderListener = {.output = &Impl::orderOutput,
                                                                      .done = &Impl::orderDone};

using CastEvents = zkde_screencast_stream_unstable_v1_listener;
// Each handler frees or settles the PendingCast passed as data, so the three events share its
// `answered` flag to tell a first answer from a later end.
const CastEvents KWinWorker::Impl::castListener = {
    .closed = &Impl::castEnded,
    .created = &Impl::castCreated,
    .failed = &Impl::castFailed,
#ifdef ZKDE_SCREENCAST_STREAM_UNSTABLE_V1_SERIAL_SINCE_VERSION
    // The node's PipeWire serial, before `created`: the node is enough.
    .serial = ignored<decltype(CastEvents::serial)>,
#endif
};

const kde_output_configuration_v2_listener KWinWorker::Impl::configListener = {
    .applied = &Impl::applied,
    .failed = &Impl::refused,
#ifdef KDE_OUTPUT_CONFIGURATION_V2_FAILURE_REASON_SINCE_VERSION
    .failure_reason = &Impl::refusedFor,
#endif
};

std::shared_ptr<KWinWorker> KWinWorker::start(Queue& deliverOn, double timeoutSeconds, Events events) {
  // Must be owned by a shared_ptr from the start, because answerCast() takes weak references from
  // it.
  std::shared_ptr<KWinWorker> worker(new KWinWorker());
  worker->deliverOn_ = &deliverOn;
  worker->events_ = std::move(events);
  worker->impl_ = std::make_unique<Impl>();
  Impl& impl = *worker->impl_;
  // Everything the thread reads is set before it starts, which makes it visible there without a
  // lock.
  impl.owner = worker.get();
  impl.timeout = seconds(timeoutSeconds);
  // Non-blocking, so that neither the poll loop nor a caller that posts can hang on it.
  impl.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread holds a plain reference, so it does not keep the worker alive; the destructor can
  // run and end it.
  impl.thread = std::thread([&impl] { impl.run(); });
  return worker;
}

KWinWorker::~KWinWorker() {
  // Does nothing more if shutdown() was called before. The descriptor is closed only after the
  // join, as the thread polls it until then.
  shutdown();
  if (impl_ && impl_->wake >= 0) ::close(impl_->wake);
}

// Clears the alive flag first, so work already queued is skipped from here on, then stops the
// thread. Since that flag is checked on the delivery queue, this has to run there for no callback
// to be under way.
void KWinWorker::shutdown() {
  *alive_ = false;
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    // A second call returns here, so the thread is joined once.
    if (impl_->quit) return;
    impl_->quit = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->wake, &one, sizeof one);
  // After the join nothing touches the connection or the commands any more, and they can be
  // destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

void KWinWorker::deliver(std::function<void()> work) {
  // Captures the flag by shared ownership and not the worker: the work may run after the worker is
  // gone, and the flag must still be readable then. This check is also what permits the plain
  // `owner` pointers in the queued lambdas.
  deliverOn_->async([alive = alive_, work = std::move(work)] {
    if (*alive) work();
  });
}

void KWinWorker::stream(CastRequest request, std::function<void(Result<std::unique_ptr<Cast>>)> done) {
  Impl* impl = impl_.get();
  // The plain pointer holds because commands run only on the thread, which is joined before
  // `impl_` goes. The lambda is mutable so that its captures can be moved on.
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

// Keeps a plain pointer and does not own the Cast, so close() must remove it before the Cast is
// destroyed. `casts_` has no lock: this and close() belong on the delivery queue, where
// castClosed() runs.
void KWinWorker::adopt(std::uint64_t id, Cast* cast) { casts_[id] = cast; }

void KWinWorker::close(std::uint64_t id) {
  // Removed before the command is posted: if KWin ends the stream meanwhile, castClosed() finds no
  // entry, so onClosed does not follow a stop.
  casts_.erase(id);
  Impl* impl = impl_.get();
  impl->post([impl, id] { impl->endCast(id); });
}

void KWinWorker::castClosed(std::uint64_t id) {
  auto it = casts_.find(id);
  // The Cast was closed by its owner first, or the id belongs to a request that never became a
  // Cast.
  if (it == casts_.end()) return;
  Cast* cast = it->second;
  // The entry and `stopped_` are settled before the callback, and nothing here uses the Cast after
  // it.
  casts_.erase(it);
  cast->stopped_ = true;
  if (cast->onClosed) cast->onClosed();
}

}  // namespace mirava::kwin
