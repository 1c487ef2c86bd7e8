/*
 * Copies one output's pictures through wlr-screencopy into shared memory, and can also ask once
 * what the compositor offers. Both paths open a Connection, whose two round trips bind the globals
 * and collect the outputs' descriptions. The copying thread then loops: it asks for a frame, lets
 * the listener feed a ScreencopyFrame until the buffer is described, has a ShmBuffer of that
 * layout filled, and hands the mapped pixels to the callback. setInterval() and stop() reach this
 * loop through atomics and an eventfd.
 */
#include "platform/wlroots/ScreencopyClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>

#include <chrono>
#include <cstring>

#include "platform/PictureStages.h"
#include "platform/wayland/Roundtrip.h"
#include "platform/wlroots/ScreencopyFrame.h"
#include "wlr-screencopy-unstable-v1-client.h"
#include "xdg-output-unstable-v1-client.h"

namespace mirava::wlroots {

namespace {

double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Copies failing one after the other before the stream counts as gone.
constexpr int kFailuresInARow = 3;

struct Output {
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  // The registry's number for this global, the only thing its removal event tells.
  std::uint32_t globalName = 0;
  WaylandOutput described;
};

// A connection with its globals, on one thread.
struct Connection {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  zwlr_screencopy_manager_v1* manager = nullptr;
  // The version bound, not the one offered: it decides whether copy_with_damage may be sent.
  std::uint32_t managerVersion = 0;
  zxdg_output_manager_v1* xdgManager = nullptr;
  // Held by pointer because the listeners keep each Output's address, which must not move when the
  // vector grows.
  std::vector<std::unique_ptr<Output>> outputs;
  // Borrowed from the client and not closed here; -1 in a probe, which then ends by its deadline
  // alone.
  int wake = -1;
  // Tells a lost connection from a time-out or a wake-up, as dispatchUntil() can return false for
  // each of them.
  bool broken = false;

  // The null checks let a connection that open() left half made be torn down too; the display goes
  // last, after its proxies.
  ~Connection() {
    for (auto& o : outputs) {
      if (o->xdg) zxdg_output_v1_destroy(o->xdg);
      if (o->output) wl_output_destroy(o->output);
    }
    if (xdgManager) zxdg_output_manager_v1_destroy(xdgManager);
    if (manager) zwlr_screencopy_manager_v1_destroy(manager);
    if (shm) wl_shm_destroy(shm);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }

  // Reads and dispatches events until `done` holds, the deadline passes
  // (negative: none), the wake fd is readable or the connection breaks.
  template <class Done>
  bool dispatchUntil(Done done, double deadline) {
    while (!done()) {
      if (broken) return false;
      // Queued events must be dispatched before a read can be prepared. If they meet the condition
      // the return needs no cancel, since no read is prepared yet.
      while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return broken = true, false;
        if (done()) return true;
      }
      // EAGAIN only means that the socket is full: the unsent rest stays in libwayland's buffer
      // for a later flush.
      if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return broken = true, false;
      }
      int timeout = -1;
      if (deadline >= 0) {
        const double left = deadline - steadyNow();
        if (left <= 0) {
          wl_display_cancel_read(display);
          return false;
        }
        // Rounded up, so 0.0004 s left gives 1 ms; a time-out of 0 would spin until the deadline.
        timeout = static_cast<int>(left * 1000) + 1;
      }
      pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake, POLLIN, 0}};
      const int got = ::poll(fds, wake >= 0 ? 2 : 1, timeout);
      // A hang-up or error also goes to the read, which then reports the failure. In the other
      // cases the prepared read has to be cancelled.
      if (got > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (wl_display_read_events(display) < 0) return broken = true, false;
      } else {
        wl_display_cancel_read(display);
      }
      if (wl_display_dispatch_pending(display) < 0) return broken = true, false;
      // The eventfd is not read, so it stays readable and later waits end after one pass too.
      // stop() sets its flag before writing, so a `done` that tests the flag holds here.
      if (wake >= 0 && got > 0 && (fds[1].revents & POLLIN)) return done();
    }
    return true;
  }

  bool roundtrip(double deadline) {
    bool synced = false;
    wl_callback* callback = wl_display_sync(display);
    static const wl_callback_listener listener = {[](void* data, wl_callback*, std::uint32_t) {
      *static_cast<bool*>(data) = true;
    }};
    wl_callback_add_listener(callback, &listener, &synced);
    const bool ok = dispatchUntil([&] { return synced; }, deadline);
    // The listener points at `synced` on this stack, so the callback must go even when no answer
    // came.
    wl_callback_destroy(callback);
    return ok && synced;
  }

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* self = static_cast<Connection*>(data);
    // The first global of each kind is kept and later ones are ignored. Versions are capped at
    // what the listeners here handle, since a newer one could send events they have no entry for.
    if (std::strcmp(interface, wl_shm_interface.name) == 0 && !self->shm) {
      self->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 && !self->manager) {
      self->managerVersion = std::min<std::uint32_t>(version, 3);
      self->manager = static_cast<zwlr_screencopy_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, self->managerVersion));
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && !self->xdgManager) {
      self->xdgManager = static_cast<zxdg_output_manager_v1*>(
          wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
    } else if (std::strcmp(interface, wl_output_interface.name) == 0 && self->outputs.size() < 64) {
      auto output = std::make_unique<Output>();
      output->globalName = name;
      output->output =
          static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min<std::uint32_t>(version, 4)));
      wl_output_add_listener(output->output, &outputListener, output.get());
      self->outputs.push_back(std::move(output));
    }
  }

  // Only the name is cleared: the entry and its proxies stay until the destructor. A probe leaves
  // out unnamed outputs, and a search for the old name no longer finds it.
  static void globalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<Connection*>(data);
    for (auto& output : self->outputs)
      if (output->globalName == name) output->described.name.clear();
  }

  static constexpr wl_registry_listener registryListener = {global, globalRemove};

  static constexpr wl_output_listener outputListener = {
      [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t, const char*,
         const char*, std::int32_t) {
        auto* o = static_cast<Output*>(data);
        // Once an xdg-output exists its logical position counts, and a later geometry event must
        // not overwrite it.
        if (!o->xdg) o->described.x = x, o->described.y = y;
      },
      [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
        auto* o = static_cast<Output*>(data);
        // Other modes the output merely supports are passed over.
        if (flags & WL_OUTPUT_MODE_CURRENT) o->described.pixelWidth = width, o->described.pixelHeight = height;
      },
      [](void*, wl_output*) {},
      [](void* data, wl_output*, std::int32_t factor) {
        // A factor outside 1 to 16 leaves the former scale, so the division in open() never meets
        // a zero.
        if (factor > 0 && factor <= 16) static_cast<Output*>(data)->described.scale = factor;
      },
      [](void* data, wl_output*, const char* name) {
        if (name && std::strlen(name) <= 256) static_cast<Output*>(data)->described.name = name;
      },
      [](void*, wl_output*, const char*) {},
  };

  static constexpr zxdg_output_v1_listener xdgListener = {
      [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
        auto* o = static_cast<Output*>(data);
        o->described.x = x, o->described.y = y;
      },
      [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
        auto* o = static_cast<Output*>(data);
        // A size of 0 is let through and means unknown to open(), which then works it out from the
        // mode.
        if (width >= 0 && height >= 0) o->described.width = width, o->described.height = height;
      },
      [](void*, zxdg_output_v1*) {},
      [](void* data, zxdg_output_v1*, const char* name) {
        if (name && std::strlen(name) <= 256) static_cast<Output*>(data)->described.name = name;
      },
      [](void*, zxdg_output_v1*, const char*) {},
  };

  // Connects and learns the globals and outputs; false on time-out or fault.
  bool open(double timeout) {
    // Taken before connecting, so the connection and both round trips share one time-out.
    const double deadline = steadyNow() + timeout;
    display = wayland::connectBy(std::chrono::steady_clock::now() +
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(timeout)));
    if (!display) return false;
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, this);
    // The first round trip announces the globals, and the handlers bind them while it runs. Their
    // own events may follow its answer, so the second one is needed to have them all.
    if (!roundtrip(deadline)) return false;
    // Done only now because the compositor may announce an output before the xdg-output manager.
    if (xdgManager) {
      for (auto& output : outputs) {
        output->xdg = zxdg_output_manager_v1_get_xdg_output(xdgManager, output->output);
        zxdg_output_v1_add_listener(output->xdg, &xdgListener, output.get());
      }
    }
    if (!roundtrip(deadline)) return false;
    for (auto& output : outputs) {
      WaylandOutput& d = output->described;
      // Without xdg-output the logical size is the mode's over the scale.
      if (d.width == 0 && d.scale > 0) d.width = static_cast<int>(d.pixelWidth / d.scale);
      // A mode 2160 pixels high at scale 2 gives a logical height of 1080.
      if (d.height == 0 && d.scale > 0) d.height = static_cast<int>(d.pixelHeight / d.scale);
    }
    return true;
  }

  // The proxy returned still belongs to the Connection; null when no output has that name.
  wl_output* find(const std::string& name) const {
    for (const auto& output : outputs)
      if (output->described.name == name) return output->output;
    return nullptr;
  }
};

// A wl_shm buffer of one size, reused while the size stays.
struct ShmBuffer {
  // Also gives the length of the mapping, so it may change only after release() has unmapped the
  // old one.
  ShmBufferSpec spec;
  wl_buffer* buffer = nullptr;
  void* data = MAP_FAILED;

  ShmBuffer() = default;
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;
  ~ShmBuffer() { release(); }

  void release() {
    if (buffer) wl_buffer_destroy(buffer);
    if (data != MAP_FAILED) ::munmap(data, spec.bytes());
    buffer = nullptr;
    data = MAP_FAILED;
  }

  bool make(wl_shm* shm, const ShmBufferSpec& wanted) {
    // A failed attempt leaves `buffer` null, so the same spec is tried afresh next time instead of
    // passing here.
    if (buffer && spec == wanted) return true;
    release();
    if (wanted.bytes() > kMaxBufferBytes) return false;
    spec = wanted;
    const int fd = ::memfd_create("mirava-screencopy", MFD_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(spec.bytes())) == 0;
    if (ok) data = ::mmap(nullptr, spec.bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ok = ok && data != MAP_FAILED;
    if (ok) {
      wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(spec.bytes()));
      buffer = wl_shm_pool_create_buffer(pool, 0, spec.width, spec.height, spec.stride, spec.format);
      // The buffer keeps the pool's memory alive at the compositor, and the mapping outlives the
      // descriptor, so neither pool nor descriptor is needed any longer.
      wl_shm_pool_destroy(pool);
    }
    ::close(fd);
    return ok && buffer;
  }
};

// Passes the protocol's events to the ScreencopyFrame given as data. The linux-dmabuf offer is
// ignored, as only shared memory is used here.
const zwlr_screencopy_frame_v1_listener frameListener = {
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width, std::uint32_t height,
       std::uint32_t stride) { static_cast<ScreencopyFrame*>(data)->buffer(format, width, height, stride); },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) { static_cast<ScreencopyFrame*>(data)->flags(flags); },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t secondsHigh, std::uint32_t secondsLow,
       std::uint32_t nanoseconds) {
      static_cast<ScreencopyFrame*>(data)->ready();
      // For whoever watches the pictures' way: the compositor's time of the
      // output frame copied (its presentation clock, monotonic in wlroots), and now.
      if (pictureStagesObserved()) {
        // The seconds come in two halves: high 1 and low 5 make 4294967301.
        const double seconds = static_cast<double>((std::uint64_t{secondsHigh} << 32) | secondsLow);
        markPictureStageAt(PictureStage::produced, seconds + static_cast<double>(nanoseconds) / 1e9);
        markPictureStageNow(PictureStage::arrived);
      }
    },
    [](void* data, zwlr_screencopy_frame_v1*) { static_cast<ScreencopyFrame*>(data)->failed(); },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t x, std::uint32_t y, std::uint32_t width,
       std::uint32_t height) { static_cast<ScreencopyFrame*>(data)->damage(x, y, width, height); },
    [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void* data, zwlr_screencopy_frame_v1*) { static_cast<ScreencopyFrame*>(data)->bufferDone(); },
};

}  // namespace

std::optional<WaylandGlobals> probeScreencopy(double timeoutSeconds) {
  Connection connection;
  if (!connection.open(timeoutSeconds)) return std::nullopt;
  WaylandGlobals globals;
  globals.screencopy = connection.manager != nullptr && connection.shm != nullptr;
  // Outputs without a name are left out, since a client finds its output by name.
  for (const auto& output : connection.outputs)
    if (!output->described.name.empty()) globals.outputs.push_back(output->described);
  return globals;
}

ScreencopyClient::ScreencopyClient(std::string output, bool cursor)
    : output_(std::move(output)), cursor_(cursor), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ScreencopyClient::~ScreencopyClient() {
  // The thread polls `wake_`, so it has to be joined before the descriptor is closed.
  stop();
  if (wake_ >= 0) ::close(wake_);
}

void ScreencopyClient::start() {
  // `stopping_` is never set back, so a stopped client cannot be started again.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void ScreencopyClient::stop() {
  stopping_ = true;
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
  // Called from the client's own thread, this skips the join, which would wait for itself; the
  // loop then ends when it next tests the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ScreencopyClient::run() {
  auto fail = [this](const std::string& message) {
    // Silent during a stop. Each call is also a return from run(), so at most one error is
    // reported.
    if (!stopping_ && onError) onError(message);
  };
  Connection connection;
  connection.wake = wake_;
  if (!connection.open(kConnectTimeout)) return fail("the compositor did not answer");
  if (!connection.manager || !connection.shm) return fail("the compositor offers no screen copies");
  wl_output* output = connection.find(output_);
  if (!output) return fail("the output " + output_ + " is gone");
  // Declared after the connection and so destroyed before it: the wl_buffer must go while its
  // display is still open.
  ShmBuffer buffer;
  int failures = 0;
  // Negative means ask at once, as for the first copy.
  double lastAsked = -1;
  // The last copy brought something new.
  bool broughtLast = false;
  while (!stopping_) {
    // At most one copy that brought something new per interval.
    const double next = lastAsked + interval_.load();
    if (lastAsked >= 0 && steadyNow() < next) {
      // Waits out the rest of the interval while still serving the connection, so that a stop or a
      // lost compositor is noticed early. Asked at 10.0 s with an interval of 0.5 s, the next copy
      // is due at 10.5 s.
      connection.dispatchUntil([this] { return stopping_.load(); }, next);
      if (connection.broken) return fail("the compositor went away");
      continue;
    }
    lastAsked = steadyNow();
    // One per ask, since its state covers a single frame. The listener holds its address, so
    // nothing may leave this pass before the frame is destroyed below.
    ScreencopyFrame events(connection.managerVersion);
    zwlr_screencopy_frame_v1* frame =
        zwlr_screencopy_manager_v1_capture_output(connection.manager, cursor_ ? 1 : 0, output);
    zwlr_screencopy_frame_v1_add_listener(frame, &frameListener, &events);
    using State = ScreencopyFrame::State;
    // On a time-out the state is still `describing`, no copy is sent and the pass counts as a
    // failure.
    connection.dispatchUntil([&] { return stopping_ || events.state() != State::describing; },
                             steadyNow() + kConnectTimeout);
    bool copied = false;
    if (!stopping_ && events.state() == State::described && events.shm() &&
        buffer.make(connection.shm, *events.shm())) {
      if (connection.managerVersion >= 2) {
        zwlr_screencopy_frame_v1_copy_with_damage(frame, buffer.buffer);
      } else {
        zwlr_screencopy_frame_v1_copy(frame, buffer.buffer);
      }
      // The compositor answers once the picture changed: no time-out here.
      connection.dispatchUntil([&] { return stopping_ || events.state() == State::ready || events.state() == State::failed; },
                               -1);
      copied = events.state() == State::ready;
    }
    zwlr_screencopy_frame_v1_destroy(frame);
    if (stopping_) return;
    if (connection.broken) return fail("the compositor went away");
    if (!copied) {
      // The first and second failure are retried after the usual interval, the third in a row ends
      // the thread; a good copy sets the count back to 0.
      if (++failures >= kFailuresInARow) return fail("copies of " + output_ + " keep failing");
      continue;
    }
    failures = 0;
    const ShmBufferSpec& spec = *events.shm();
    ScreencopyPicture picture;
    // Points straight into the shared mapping, which the next copy overwrites: the callback has to
    // take what it needs before it returns.
    picture.data = static_cast<const std::uint8_t*>(buffer.data);
    picture.stride = spec.stride;
    picture.width = spec.width;
    picture.height = spec.height;
    picture.opaque = spec.opaque();
    picture.yInverted = events.yInverted();
    picture.damage = events.damageBox();
    // Without a callback each copy counts as new, which keeps the plain interval.
    const bool brought = !onPicture || onPicture(picture);
    // The frame after a change often damages everything again (a fullscreen
    // window) and brings nothing: the next copy is asked at once then, so
    // that it waits at the compositor for the next change, which otherwise
    // would wait for the ask. Once only: a compositor that answers every
    // copy keeps the interval. A plain copy is answered at once: it keeps it too.
    if (!brought && broughtLast && connection.managerVersion >= 2) lastAsked = -1;
    // Set after the test above, which needs the previous value. For copies that brought yes, no,
    // no, only the second clears `lastAsked`; the third finds false here and waits for the
    // interval.
    broughtLast = brought;
  }
}

}  // namespace mirava::wlroots
