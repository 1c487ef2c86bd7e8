/*
 * Drives displays on wlroots compositors from two sources: a Wayland probe on its own queue, which
 * tells whether screencopy is offered, and sway's IPC, which tells and changes the outputs. On
 * sway, begin leads from the version answer to the saved output names and then to a repeating
 * watch, whose readings pass through outputsRead. Without an IPC answer, a repeating probe
 * supplies the outputs through probed instead. Callbacks hold the system weakly, so an answer that
 * arrives after its end is dropped. New places, parking and releases are all worked out from
 * outputs_, kept_ and parked_.
 */
#include "screens/systems/SwayDisplaySystem.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "model/AppLanguage.h"
#include "platform/Trace.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/wlroots/OutputNames.h"
#include "platform/wlroots/ScreencopyClient.h"
#include "platform/wlroots/SwayClient.h"
#include "screens/systems/CompositorDisplaySystem.h"
#include "screens/systems/ScreencopyCaptureStream.h"
#include "screens/systems/SwayLayout.h"

namespace mirava {

namespace {

using wlroots::SwayOutput;
using wlroots::WaylandGlobals;

constexpr double kWatchInterval = 0.5;
// Paces the repeated probe, which is started only where there is no IPC client or its version
// query got no answer.
constexpr double kProbeInterval = 1.0;
constexpr double kProbeTimeout = 5.0;

// An unset variable reads as empty, because a std::string must not be built from a null pointer.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

// A given swaysock wins as it stands, without a look at whether the socket exists.
std::string findSwaySocket(const std::string& swaysock, const std::string& runtime) {
  if (!swaysock.empty()) return swaysock;
  if (runtime.empty()) return {};
  // The closing dot keeps user ids apart: for user 1000 the prefix is "sway-ipc.1000.", which a
  // name starting "sway-ipc.10001." does not match.
  const std::string prefix = "sway-ipc." + std::to_string(::getuid()) + ".";
  std::error_code failed;
  // With the error code, a folder that cannot be opened gives an empty range instead of an
  // exception, and the result is empty. The order of entries is unspecified, so among several
  // sockets any may come first.
  for (const auto& entry : std::filesystem::directory_iterator(runtime, failed)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && entry.is_socket(failed)) return entry.path().string();
  }
  return {};
}

namespace {

class SwayDisplaySystem final : public CompositorDisplaySystem {
 public:
  // Only members are set up here: self() needs a shared_ptr that already owns the object, so the
  // asynchronous work waits for begin. An empty socket leaves client_ null and namesPath_ empty,
  // which turns off the IPC and the keeping of names.
  explicit SwayDisplaySystem(std::string socket)
      : CompositorDisplaySystem(0), socket_(std::move(socket)), probes_(std::make_unique<SerialQueue>("Mirava.wlroots")) {
    if (!socket_.empty()) client_ = std::make_unique<wlroots::SwayClient>(socket_, mainQueue());
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (!runtime.empty() && !socket_.empty()) namesPath_ = wlroots::outputNamesPath(runtime, socket_);
  }

  ~SwayDisplaySystem() override {
    if (probing_) probing_->cancel();
    // Releases asked last go out before the client goes.
    client_.reset();
    // Blocks on this queue hold a bare this, so the queue is dropped here, while the other members
    // still exist.
    probes_.reset();
  }

  // Called once, after a shared_ptr owns the object.
  void begin() {
    auto weak = self();
    probe();
    if (!client_) {
      // No answer is to come, so the question counts as settled; otherwise probed would hold the
      // Wayland outputs back for good.
      ipcKnown_ = true;
      probing_ = probes_->every(kProbeInterval, [this] { probeNow(); });
      return;
    }
    client_->version([weak](std::optional<wlroots::SwayVersion> version) {
      if (auto self = weak.lock()) self->versionRead(version);
    });
  }

  std::string name() const override { return client_ ? "sway" : "wlroots"; }
  std::string limitation() override {
    // Nothing is said before the compositor has told what it offers.
    if (!probedOnce_) return {};
    if (!screencopy_)
      return L("This desktop lets no other program capture the screen (it offers no wlr-screencopy): Mirava cannot "
               "show it on an iPad.",
               "此桌面不允许其他程序录屏（不提供 wlr-screencopy）：Mirava 无法把画面显示到 iPad 上。");
    if (ipcKnown_ && !ipc_)
      return L("Extended displays need sway · every iPad mirrors", "扩展显示需要 sway · 每台 iPad 都镜像主屏");
    return {};
  }
  // Virtual displays are headless outputs made through the IPC, so they need it besides what the
  // base class asks for.
  bool virtualDisplayAvailable() override { return ipc_ && CompositorDisplaySystem::virtualDisplayAvailable(); }

 protected:
  // Without the IPC a probe stands in for the reading, and its answer reaches stateRead through
  // probed.
  void readState() override {
    if (!ipc_) return probe();
    auto weak = self();
    client_->outputs([weak](std::optional<std::vector<SwayOutput>> outputs) {
      if (auto self = weak.lock()) self->outputsRead(outputs);
    });
  }

  void castVirtual(const VirtualRequest& request, std::function<void(std::unique_ptr<CastLease>)> done) override {
    if (!ipc_) return done(nullptr);
    wlroots::OutputRequest ask;
    ask.width = request.width;
    ask.height = request.height;
    // Right of everything, until placed where it belongs: never over a real output.
    const auto place = swayNewOutputPlace(outputs_, parked_, request.width, request.height);
    if (!place) {
      trace("Mirava: sway's layout has no room right of its outputs for a new one");
      return done(nullptr);
    }
    ask.x = place->x;
    ask.y = place->y;
    // A parked output is taken before a new one is made. Leaving parked_ stops keepOursInPlace
    // from shrinking it again and lets it count as shown; forgetting its parkAsked_ entry lets a
    // later parking at the same place be asked afresh.
    if (!parked_.empty()) {
      ask.reuse = *parked_.begin();
      parked_.erase(parked_.begin());
      parkAsked_.erase(ask.reuse);
    }
    auto weak = self();
    client_->makeOutput(ask, [weak, done](std::optional<std::string> name) {
      auto self = weak.lock();
      if (!self || !name) {
        trace("Mirava: sway did not make a headless output");
        return done(nullptr);
      }
      // For a reused output the name is already in the set and this changes nothing. Saving at
      // once lets a later run find the output should this one end without releasing it.
      self->kept_.insert(*name);
      self->saveNames();
      done(std::make_unique<OutputLease>(weak, *name));
    });
  }

  // Existing outputs need no cast: captureOf reads them by connector name through screencopy.
  void castOutput(const std::string&, std::function<void(std::unique_ptr<CastLease>)> done) override { done(nullptr); }

  void applyLayout(std::vector<OutputPlace> layout, std::function<void(LayoutAnswer)> done) override {
    if (!ipc_) return done(LayoutAnswer::Refused);
    std::vector<std::string> commands;
    for (const auto& place : layout) {
      // The name goes verbatim into a command, so one that plainOutputName rejects refuses the
      // whole layout before anything is sent.
      if (!wlroots::plainOutputName(place.connector)) return done(LayoutAnswer::Refused);
      commands.push_back("output " + place.connector + " pos " + std::to_string(place.x) + " " + std::to_string(place.y));
    }
    // Taken before the move, after which the vector's size can no longer be relied on.
    const std::size_t count = commands.size();
    client_->command(std::move(commands), [done, count](std::optional<std::vector<wlroots::CommandResult>> results) {
      // Applied needs one successful result for each command: two results for three places mean
      // Refused. Refused can still follow some successful moves, as nothing is rolled back here.
      bool applied = results && results->size() == count;
      if (applied)
        for (const auto& result : *results) applied = applied && result.success;
      if (!applied) trace("Mirava: sway refused the arrangement");
      done(applied ? LayoutAnswer::Applied : LayoutAnswer::Refused);
    });
  }

  bool castsOverPipeWire() const override { return false; }

  std::shared_ptr<CaptureStream> captureOf(std::uint32_t id, const std::string& connector,
                                           const StreamConfiguration& configuration) override {
    if (!screencopy_) return nullptr;
    return std::make_shared<ScreencopyCaptureStream>(id, configuration, connector, rectOf(id));
  }

 private:
  // The headless output a virtual display holds: released when the display goes.
  class OutputLease final : public CastLease {
   public:
    OutputLease(std::weak_ptr<SwayDisplaySystem> system, std::string name) : system_(std::move(system)), name_(std::move(name)) {}
    ~OutputLease() override { stop(); }
    // No PipeWire node stands behind this lease; the display is found by its output name.
    std::uint32_t node() const override { return 0; }
    std::string output() const override { return name_; }
    void stop() override {
      if (stopped_) return;
      // Set before the release, so that an explicit stop followed by the destructor gives the
      // output up once.
      stopped_ = true;
      if (auto system = system_.lock()) system->releaseOutput(name_);
    }

   private:
    std::weak_ptr<SwayDisplaySystem> system_;
    const std::string name_;
    bool stopped_ = false;
  };

  // Throws std::bad_weak_ptr when no shared_ptr owns the object, so neither the constructor nor
  // the destructor may call it.
  std::weak_ptr<SwayDisplaySystem> self() {
    return std::static_pointer_cast<SwayDisplaySystem>(shared_from_this());
  }

  // --- the compositor's offer, through a Wayland connection of its own ---

  void probe() {
    probes_->async([this] { probeNow(); });
  }

  // On the probe queue.
  void probeNow() {
    auto globals = wlroots::probeScreencopy(kProbeTimeout);
    // Unlike self(), weak_from_this does not throw once the last owner is gone; it gives an
    // expired pointer, and the posted answer then does nothing.
    std::weak_ptr<CompositorDisplaySystem> weak = weak_from_this();
    mainQueue().async([weak, globals] {
      if (auto self = std::static_pointer_cast<SwayDisplaySystem>(weak.lock())) self->probed(globals);
    });
  }

  void probed(const std::optional<WaylandGlobals>& globals) {
    // A probe that failed counts the same as a compositor without screencopy.
    const bool offered = globals && globals->screencopy;
    // The first answer passes even when it is "not offered", which equals the initial value of
    // screencopy_.
    if (offered != screencopy_ || !probedOnce_) {
      probedOnce_ = true;
      screencopy_ = offered;
      trace(std::string("Mirava: the compositor ") + (offered ? "offers" : "does not offer") + " wlr-screencopy");
    }
    // Told only when it changes: a change asks for a fresh reading, whose answer comes back here.
    if (ipc_) return offer(screencopy_);
    // Until sway's IPC has answered or not, the outputs are sway's to tell:
    // a state from the Wayland outputs would let a display be made before
    // sway's layout is known.
    if (!ipcKnown_) return;
    // Without sway's IPC the outputs are the compositor's Wayland outputs.
    if (!globals) {
      offer(false);
      return stateLost();
    }
    CompositorState state;
    for (const auto& output : globals->outputs) {
      CompositorOutput described;
      described.connector = output.name;
      described.name = output.name;
      // An output without a size yet stays in the list but gets no area, so it cannot become the
      // main one below.
      if (output.width > 0 && output.height > 0) described.area = ScreenRect{output.x, output.y, output.width, output.height};
      described.pixelWidth = output.pixelWidth;
      described.pixelHeight = output.pixelHeight;
      described.scale = output.scale;
      state.outputs.push_back(std::move(described));
    }
    // The first output is the main one: these compositors name none.
    for (auto& output : state.outputs)
      if (output.area) {
        // If the first entry is 0 x 0 and the second 1920 x 1080, the second is marked.
        output.primary = true;
        break;
      }
    // The outputs are told before the services come up, and the services go down before the state
    // is lost; outputsRead keeps the same order.
    stateRead(std::move(state));
    offer(screencopy_);
  }

  // Without the comparison each reading would announce a change, and so ask for another reading,
  // without end.
  void offer(bool up) {
    if (up != servicesUp()) servicesChanged(up);
  }

  // --- sway ---

  void versionRead(std::optional<wlroots::SwayVersion> version) {
    // Set whether or not sway answered: from here probed may act on the Wayland outputs if ipc_
    // stays false.
    ipcKnown_ = true;
    if (!version) {
      trace("Mirava: sway's IPC does not answer; extended displays need sway");
      probing_ = probes_->every(kProbeInterval, [this] { probeNow(); });
      return;
    }
    ipc_ = true;
    version_ = *version;
    trace("Mirava: sway " + std::to_string(version->major) + "." + std::to_string(version->minor) +
          (version->canUnplug() ? " unplugs" : " parks") + " the headless outputs it no longer needs");
    auto weak = self();
    const std::string path = namesPath_;
    // The file is read on the client's worker, away from the main thread, and the names are posted
    // back because the sets are touched there only.
    client_->onWorker([weak, path] {
      auto names = path.empty() ? std::set<std::string>{} : wlroots::loadOutputNames(path);
      mainQueue().async([weak, names] {
        if (auto self = weak.lock()) self->namesLoaded(names);
      });
    });
  }

  // The watch starts only now, so its first reading can already be swept for leftovers.
  void namesLoaded(std::set<std::string> names) {
    stale_ = std::move(names);
    namesKnown_ = true;
    auto weak = self();
    client_->watch(kWatchInterval, [weak](std::optional<std::vector<SwayOutput>> outputs) {
      if (auto self = weak.lock()) self->outputsRead(outputs);
    });
  }

  void outputsRead(const std::optional<std::vector<SwayOutput>>& outputs) {
    if (!outputs) {
      offer(false);
      return stateLost();
    }
    outputs_ = *outputs;
    // readState can bring a reading before the names are loaded. Sweeping then would spend the
    // single sweep on an empty stale_.
    if (namesKnown_ && !swept_) sweep(*outputs);
    keepOursInPlace();
    // Comes after the sweep, so that leftovers parked just now are already told as not showing.
    stateRead(swayState(outputs_, kept_, parked_));
    // Before the first probe screencopy_ holds only its initial false, which says nothing about
    // the compositor.
    if (probedOnce_) offer(screencopy_);
  }

  // An iPad's output stays upright (the iPad's orientation is chosen in the
  // program, which sizes the output for it), and a parked one stays inside
  // the layout as the other outputs move.
  void keepOursInPlace() {
    std::vector<std::string> commands;
    for (const auto& output : outputs_) {
      if (!kept_.count(output.name) || !wlroots::plainOutputName(output.name)) continue;
      if (parked_.count(output.name)) {
        const OutputPlace place = swayParkPlace(outputs_, parked_, output.name);
        const bool there = output.x == place.x && output.y == place.y && output.width <= 1 && output.height <= 1;
        // Asked once for each place, not at every reading while sway has yet to follow. When a
        // lone 1920 x 1080 monitor at 0,0 becomes 2560 x 1440, the place moves from 1919,1079 to
        // 2559,1439 and one new command goes out.
        if (!there && parkAsked_[output.name] != std::make_pair(place.x, place.y)) {
          parkAsked_[output.name] = {place.x, place.y};
          commands.push_back(wlroots::outputSetUp(output.name, 1, 1, place.x, place.y));
        }
        continue;
      }
      // One command for each turn: the name stays in turnedBack_ until sway reports "normal", and
      // only then is a new turn corrected again.
      if (output.transform != "normal" && !turnedBack_.count(output.name)) {
        trace("Mirava: " + output.name + " shows an iPad's screen, whose orientation is set in Mirava; turned by " +
              output.transform + " it would reach the iPad sideways, so it is set upright again");
        turnedBack_.insert(output.name);
        commands.push_back("output " + output.name + " transform normal");
      } else if (output.transform == "normal") {
        turnedBack_.erase(output.name);
      }
    }
    // No result is awaited; the next reading shows where the outputs are.
    if (!commands.empty()) client_->command(std::move(commands), nullptr);
  }

  // What an earlier run left: unplugged where sway can, else parked for reuse.
  void sweep(const std::vector<SwayOutput>& outputs) {
    swept_ = true;
    std::set<std::string> present;
    for (const auto& output : outputs) present.insert(output.name);
    std::vector<std::string> commands;
    for (const auto& name : stale_) {
      // A name sway no longer lists is not put in kept_, so the save at the end drops it from the
      // file.
      if (!present.count(name) || !wlroots::plainOutputName(name)) continue;
      if (version_.canUnplug()) {
        commands.push_back("output " + name + " unplug");
      } else {
        // Added before parkCommand runs, so that the output's own old area is not counted in the
        // extent it is to wait in.
        parked_.insert(name);
        kept_.insert(name);
        commands.push_back(parkCommand(name));
      }
    }
    if (!commands.empty()) {
      trace("Mirava: " + std::to_string(commands.size()) + " headless output(s) of an earlier run " +
            (version_.canUnplug() ? "unplugged" : "parked for reuse"));
      client_->command(std::move(commands), nullptr);
    }
    saveNames();
  }

  // 1 x 1 inside the layout (parked_ holds the name already).
  std::string parkCommand(const std::string& name) {
    const OutputPlace place = swayParkPlace(outputs_, parked_, name);
    // Noted here as well, so that keepOursInPlace does not send the same request again.
    parkAsked_[name] = {place.x, place.y};
    return wlroots::outputSetUp(name, 1, 1, place.x, place.y);
  }

  // The main output as last read: where an output's workspaces go when it is given up.
  std::string mainOutput() const {
    // When nothing but our own outputs shows, swayState marks one of them primary. The kept_ test
    // passes it over, and the target stays empty.
    for (const auto& output : swayState(outputs_, kept_, parked_).outputs)
      if (output.primary && !kept_.count(output.connector)) return output.connector;
    return {};
  }

  void releaseOutput(const std::string& name) {
    if (!client_ || !wlroots::plainOutputName(name)) return;
    // Read before the name leaves kept_: afterwards the output would count as a real monitor and
    // could be chosen as its own target.
    const std::string target = mainOutput();
    if (version_.canUnplug()) {
      kept_.erase(name);
      client_->release(name, target, {"output " + name + " unplug"});
    } else {
      // The name stays in kept_, so the output is still known as ours, kept in place and saved for
      // a later run.
      parked_.insert(name);
      client_->release(name, target, {parkCommand(name)});
    }
    turnedBack_.erase(name);
    saveNames();
    readState();
  }

  void saveNames() {
    if (namesPath_.empty() || !client_) return;
    // Path and names are copied into the block, so the worker never reads members that the main
    // thread changes.
    client_->onWorker([path = namesPath_, names = kept_] {
      if (!wlroots::saveOutputNames(path, names)) trace("Mirava: could not keep the headless outputs' names in " + path);
    });
  }

  const std::string socket_;
  std::string namesPath_;
  std::unique_ptr<wlroots::SwayClient> client_;
  std::unique_ptr<SerialQueue> probes_;
  std::shared_ptr<Cancellable> probing_;
  // Main thread only.
  std::atomic<bool> ipc_{false};
  std::atomic<bool> screencopy_{false};
  // Tells "not asked yet" from "not offered", as screencopy_ is false in both cases.
  std::atomic<bool> probedOnce_{false};
  // sway's IPC answered or did not (or there is none).
  std::atomic<bool> ipcKnown_{false};
  // Holds sway's answer only once ipc_ is true.
  wlroots::SwayVersion version_;
  bool namesKnown_ = false;
  bool swept_ = false;
  // Names an earlier run kept; ours (made by this run or reused); parked ones free for reuse.
  std::set<std::string> stale_;
  std::set<std::string> kept_;
  // Each parked name is also in kept_; reuse takes it out of this set alone.
  std::set<std::string> parked_;
  // sway's outputs as last read; where each parked one was last asked to wait;
  // ours that were turned back upright (told once).
  std::vector<SwayOutput> outputs_;
  std::map<std::string, std::pair<std::int32_t, std::int32_t>> parkAsked_;
  std::set<std::string> turnedBack_;
};

}  // namespace

std::shared_ptr<DisplaySystem> makeSwayDisplaySystem(const std::string& swaySocket) {
  auto system = std::make_shared<SwayDisplaySystem>(swaySocket);
  system->begin();
  return system;
}

}  // namespace mirava
