/*
 * Keeps a listen connection to usbmuxd and turns each attached USB device into a tunnel socket for
 * its owner. One thread listens and records attach and detach messages; each device gets a worker
 * thread that asks lockdown for its details, opens the tunnel, waits until the owner reports it
 * done and then tries again. The threads are detached and share one State through a shared_ptr, so
 * it outlives the bridge if a thread does. The callbacks must be set before start(), which copies
 * them. Destruction sets the stopping flag, cancels the tunnels and waits a limited time for the
 * threads.
 */
#include "native/USBMuxBridge.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "model/DeviceModelNames.h"
#include "model/Wire.h"
#include "native/USBMuxProtocol.h"

namespace mirava {

using nlohmann::json;
using namespace std::chrono_literals;

// The address and callbacks are set before the first thread starts and stay unchanged afterwards;
// the fields after the mutex change only while it is held.
struct USBMuxBridge::State {
  std::string address;
  Tunnel onTunnel;
  Devices onDevices;

  std::mutex lock;
  std::condition_variable wake;  // stopping, or a thread ended
  std::map<std::int64_t, Device> attached;
  // Ids that have a worker thread. An id stays here after a detach until its worker notices, which
  // prevents two workers for one device.
  std::set<std::int64_t> workers;
  // How to cancel the open tunnel of each device id. The functions are copied out and called
  // without the lock.
  std::map<std::int64_t, std::function<void()>> tunnels;
  bool running = false;
  bool stopping = false;
  // -1 while not connected. Stored so that the destructor can interrupt a blocked read.
  int listenSocket = -1;
  int threads = 0;

  // Sleeps, or returns false at once when the bridge is going away.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock guard(lock);
    // True after the full duration, false once stopping is set, even if it was set before the
    // call. The predicate also keeps a wake-up from an ending thread from cutting the sleep short.
    return !wake.wait_for(guard, duration, [&] { return stopping; });
  }

  void publishDevices() {
    std::lock_guard guard(lock);
    if (!onDevices) return;
    std::vector<Device> list;
    for (const auto& [id, device] : attached) list.push_back(device);  // the map keeps ids ascending
    // Called with the lock held, so lists arrive in the order of the changes. The callback must
    // not do anything on this thread that takes the lock again.
    onDevices(list);
  }
};

namespace {

// A connected stream socket to usbmuxd, or -1.
int openSocket(const std::string& address) {
  std::string path = address.rfind("UNIX:", 0) == 0 ? address.substr(5) : address;
  if (!path.empty() && path[0] == '/') {
    sockaddr_un target{};
    // sun_path must also hold the terminating zero, so a path of exactly its size is already too
    // long.
    if (path.size() >= sizeof target.sun_path) return -1;
    target.sun_family = AF_UNIX;
    std::memcpy(target.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // "host:port", as the usbmuxd tools accept it.
  auto colon = address.rfind(':');
  // The last colon separates the port: "[::1]:5000" gives "[::1]" and "5000", and the brackets are
  // then removed because getaddrinfo does not accept them.
  if (colon == std::string::npos) return -1;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port must be digits; a service name makes the lookup fail.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), address.substr(colon + 1).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // A name may resolve to several addresses. They are tried in order until one connects, and each
  // failed socket is closed first.
  for (addrinfo* entry = found; entry && fd < 0; entry = entry->ai_next) {
    fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd >= 0 && ::connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

bool writeAll(int fd, const Bytes& bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // May send only part, hence the loop. MSG_NOSIGNAL makes a closed peer an error return instead
    // of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return false;
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Bytes> readExactly(int fd, std::size_t count) {
  Bytes out(count);
  std::size_t offset = 0;
  while (offset < count) {
    ssize_t n = ::recv(fd, out.data() + offset, count - offset, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream, an error and a time-out all end here. Bytes already read are lost, so the
    // connection cannot be used for another message.
    if (n < 1) return std::nullopt;
    offset += static_cast<std::size_t>(n);
  }
  return out;
}

bool sendMessage(int fd, const json& dictionary, std::uint32_t tag) {
  auto bytes = usbmux::encodeMessage(dictionary, tag);
  return bytes && writeAll(fd, *bytes);
}

std::optional<json> receiveMessage(int fd) {
  auto header = readExactly(fd, usbmux::headerSize);
  if (!header) return std::nullopt;
  auto length = usbmux::messageLength(*header);
  if (!length) return std::nullopt;
  // The length in the header counts the header too, so only the remainder is still to be read.
  auto body = readExactly(fd, *length - usbmux::headerSize);
  if (!body) return std::nullopt;
  return usbmux::parseDictionary(*body);
}

json connectRequest(std::int64_t id, std::uint16_t port) {
  return usbmux::request("Connect", {{"DeviceID", id}, {"PortNumber", usbmux::swappedPort(port)}});
}

std::optional<std::int64_t> integer(const json& dictionary, const char* key) {
  auto it = dictionary.find(key);
  if (it == dictionary.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::string> text(const json& dictionary, const char* key) {
  auto it = dictionary.find(key);
  if (it == dictionary.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> lockdownValue(int fd, const std::string& key) {
  auto request = usbmux::lockdownRequest(key);
  if (!request || !writeAll(fd, *request)) return std::nullopt;
  // Lockdown replies have their own framing, a 4-byte length and then the body, without the
  // usbmuxd header.
  auto prefix = readExactly(fd, 4);
  if (!prefix) return std::nullopt;
  auto length = usbmux::lockdownLength(*prefix);
  if (!length) return std::nullopt;
  auto body = readExactly(fd, *length);
  if (!body) return std::nullopt;
  auto reply = usbmux::parseDictionary(*body);
  return reply ? usbmux::lockdownValue(*reply) : std::nullopt;
}

// Model, version and hardware id from the device's lockdown service.
USBMuxBridge::Device deviceInfo(const std::string& address, USBMuxBridge::Device device) {
  // Needs a connection of its own: after a successful Connect the socket carries the device's
  // lockdown traffic and no more usbmuxd messages.
  int fd = openSocket(address);
  if (fd < 0) return device;
  // Two seconds for each single send or receive, so a silent device cannot hold the worker
  // forever. The tunnel socket is opened separately and has no such limit.
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (sendMessage(fd, connectRequest(device.id, usbmux::lockdownPort), usbmux::lockdownTag)) {
    auto reply = receiveMessage(fd);
    if (reply && usbmux::succeeded(*reply)) {
      // Each answer is asked for only if the one before arrived, and what was learned is kept: a
      // model without a version is still returned.
      if (auto model = lockdownValue(fd, "ProductType")) {
        device.model = model;
        if (auto version = lockdownValue(fd, "ProductVersion")) {
          device.version = version;
          if (!device.udid) device.udid = USBMuxBridge::legacyUDID(lockdownValue(fd, "UniqueDeviceID"));
        }
      }
    }
  }
  ::close(fd);
  return device;
}

// A thread that counts itself in and out of the bridge's state.
void startThread(const std::shared_ptr<USBMuxBridge::State>& state, std::function<void()> body);

void deviceLoop(const std::shared_ptr<USBMuxBridge::State>& state, std::int64_t id);

// Handles one message of the listen connection.
void handle(const std::shared_ptr<USBMuxBridge::State>& state, const json& message) {
  auto type = text(message, "MessageType");
  auto id = integer(message, "DeviceID");
  if (!type || !id) return;
  if (*type == "Attached") {
    auto properties = message.find("Properties");
    if (properties == message.end() || !properties->is_object()) return;
    // A missing type also differs from "USB", so only devices that are explicitly on a cable pass.
    if (text(*properties, "ConnectionType") != "USB") return;
    USBMuxBridge::Device device;
    device.id = *id;
    device.usbSerial = text(*properties, "SerialNumber");
    device.udid = USBMuxBridge::legacyUDID(device.usbSerial);
    bool isNew = false;
    {
      std::lock_guard guard(state->lock);
      // A repeated attach replaces the record, including the model and version found earlier; the
      // worker then asks again.
      state->attached[*id] = device;
      // False if a worker for this id still exists; that worker picks up the new record in its
      // next round.
      isNew = state->workers.insert(*id).second;
    }
    state->publishDevices();
    // Outside the lock, which startThread() takes itself.
    if (isNew) startThread(state, [state, id = *id] { deviceLoop(state, id); });
  } else if (*type == "Detached") {
    std::function<void()> cancel;
    {
      std::lock_guard guard(state->lock);
      state->attached.erase(*id);
      if (auto it = state->tunnels.find(*id); it != state->tunnels.end()) cancel = it->second;
    }
    if (cancel) cancel();
    state->publishDevices();
  }
}

void listenLoop(const std::shared_ptr<USBMuxBridge::State>& state) {
  while (true) {
    int fd = openSocket(state->address);
    if (fd >= 0) {
      {
        std::lock_guard guard(state->lock);
        // Checking and storing under one lock leaves no gap: either the destructor finds the
        // socket and shuts it down, or this thread sees stopping.
        if (state->stopping) {
          ::close(fd);
          return;
        }
        state->listenSocket = fd;
      }
      if (sendMessage(fd, usbmux::request("Listen"), usbmux::listenTag)) {
        auto reply = receiveMessage(fd);
        if (reply && usbmux::succeeded(*reply)) {
          while (auto message = receiveMessage(fd)) handle(state, *message);
        }
      }
      {
        std::lock_guard guard(state->lock);
        // Cleared before the close, so the destructor cannot shut down a descriptor number that
        // has been reused.
        state->listenSocket = -1;
      }
      ::close(fd);
    }
    // usbmuxd is gone (or never was): no devices, no tunnels.
    std::vector<std::function<void()>> cancels;
    {
      std::lock_guard guard(state->lock);
      // With the map empty, each worker ends at its next check.
      state->attached.clear();
      for (auto& [id, cancel] : state->tunnels) cancels.push_back(cancel);
    }
    for (auto& cancel : cancels) cancel();
    state->publishDevices();
    if (!state->pause(2000ms)) return;
  }
}

// Signalled once by the owner's `done`; may outlive the worker.
struct Signal {
  std::mutex lock;
  std::condition_variable changed;
  bool set = false;
};

void deviceLoop(const std::shared_ptr<USBMuxBridge::State>& state, std::int64_t id) {
  bool queried = false;
  while (true) {
    USBMuxBridge::Device record;
    {
      // The check and the removal are one step, so an attach that comes in
      // between still finds no worker and starts one.
      std::lock_guard guard(state->lock);
      auto it = state->attached.find(id);
      if (it == state->attached.end() || state->stopping) {
        state->workers.erase(id);
        return;
      }
      record = it->second;
    }
    // Once per worker, and again when the device came back without its details.
    if (!queried || (!record.model && !record.version)) {
      queried = true;
      auto described = deviceInfo(state->address, record);
      {
        std::lock_guard guard(state->lock);
        auto it = state->attached.find(id);
        // Written only if the device is still listed; otherwise a detach during the query would be
        // undone.
        if (it != state->attached.end()) it->second = described;
      }
      state->publishDevices();
      record = described;
    }

    // A fresh connection for each attempt, since a successful Connect turns it into the tunnel
    // itself. From onTunnel() on, the socket is no longer closed here.
    int fd = openSocket(state->address);
    bool opened = false;
    if (fd >= 0) {
      if (sendMessage(fd, connectRequest(id, usbPort), usbmux::tunnelTag)) {
        auto reply = receiveMessage(fd);
        opened = reply && usbmux::succeeded(*reply);
      }
      if (!opened) ::close(fd);
    }
    if (!opened || !state->onTunnel) {
      if (opened) ::close(fd);
      if (!state->pause(2000ms)) continue;
      continue;
    }

    // Shared with the done callback, which may be called before onTunnel() returns; set is then
    // already true and the first wait ends at once.
    auto signal = std::make_shared<Signal>();
    auto cancel = state->onTunnel(fd, record, [signal] {
      std::lock_guard guard(signal->lock);
      signal->set = true;
      signal->changed.notify_all();
    });
    {
      std::lock_guard guard(state->lock);
      state->tunnels[id] = cancel;
    }
    // Waits for done in 1-second rounds, checking after each whether the
    // device is still attached; the bridge going away ends the wait sooner.
    for (int slice = 1;; ++slice) {
      {
        std::unique_lock guard(signal->lock);
        // Short slices let stopping be noticed within about 100 ms, although a detached device is
        // acted on only at every tenth.
        if (signal->changed.wait_for(guard, 100ms, [&] { return signal->set; })) break;
      }
      bool gone = false;
      bool stopping = false;
      {
        std::lock_guard guard(state->lock);
        gone = !state->attached.count(id);
        stopping = state->stopping;
      }
      if (stopping) {
        if (cancel) cancel();
        break;  // a late done finds the signal still there
      }
      // At slices 10, 20, 30 and so on, until done arrives. This also catches a detach that came
      // before the cancel function was stored in tunnels.
      if (slice % 10 == 0 && gone && cancel) cancel();
    }
    {
      std::lock_guard guard(state->lock);
      state->tunnels.erase(id);
    }
    state->pause(1000ms);
  }
}

// Set only in threads made by startThread(); any other thread reads false.
thread_local bool bridgeThread = false;

void startThread(const std::shared_ptr<USBMuxBridge::State>& state, std::function<void()> body) {
  {
    std::lock_guard guard(state->lock);
    // Counted before the thread exists, so the destructor cannot see zero while one is about to
    // start.
    state->threads++;
  }
  std::thread([state, body = std::move(body)] {
    bridgeThread = true;
    body();
    std::lock_guard guard(state->lock);
    state->threads--;
    state->wake.notify_all();
  }).detach();
}

}  // namespace

std::string USBMuxBridge::Device::name() const { return model ? deviceMarketingName(*model) : "USB 设备"; }

std::optional<std::string> USBMuxBridge::Device::system() const {
  if (!version) return std::nullopt;
  // The first non-empty component, as a decimal number.
  std::string first;
  // Skips empty pieces: ".17.4" yields "17". A version of dots alone leaves first empty, which
  // counts as not numeric.
  for (std::size_t start = 0; start <= version->size() && first.empty();) {
    std::size_t end = std::min(version->find('.', start), version->size());
    first = version->substr(start, end - start);
    start = end + 1;
  }
  bool numeric = !first.empty();
  for (char c : first) numeric = numeric && c >= '0' && c <= '9';
  // Drops leading zeros but keeps one digit: "017" becomes "17" and "000" becomes "0".
  if (numeric) first.erase(0, std::min(first.find_first_not_of('0'), first.size() - 1));
  // Three or more digits are above 12 without conversion, so stoi sees two at most and cannot
  // overflow. "17.4" on an iPad gives "iPadOS 17.4", "12.5" gives "iOS 12.5".
  bool above12 = numeric && (first.size() > 2 || std::stoi(first) > 12);
  bool iPadOS = above12 && model && model->rfind("iPad", 0) == 0;
  return std::string(iPadOS ? "iPadOS" : "iOS") + " " + *version;
}

std::optional<std::string> USBMuxBridge::legacyUDID(const std::optional<std::string>& text) {
  // Only 40 hex digits count; other lengths, and 40 zeros, give no id. The result is lower case,
  // so ids compare equal however they were written.
  if (!text || text->size() != 40) return std::nullopt;
  std::string lower;
  bool allZero = true;
  for (char c : *text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (c != '0') allZero = false;
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (allZero) return std::nullopt;
  return lower;
}

bool USBMuxBridge::onBridgeThread() { return bridgeThread; }

std::string USBMuxBridge::socketAddress(const std::string& configured) {
  if (!configured.empty()) return configured;
  // A variable that is set but empty is treated as unset.
  if (const char* fromEnvironment = std::getenv("USBMUXD_SOCKET_ADDRESS"); fromEnvironment && *fromEnvironment) {
    return fromEnvironment;
  }
  return "/var/run/usbmuxd";
}

USBMuxBridge::USBMuxBridge(std::string address) : state_(std::make_shared<State>()) {
  state_->address = socketAddress(address);
}

USBMuxBridge::~USBMuxBridge() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
    // shutdown wakes the listen thread from its blocked read; closing the descriptor is left to
    // that thread.
    if (state_->listenSocket >= 0) ::shutdown(state_->listenSocket, SHUT_RDWR);
    for (auto& [id, cancel] : state_->tunnels) cancels.push_back(cancel);
    state_->wake.notify_all();
  }
  for (auto& cancel : cancels) cancel();
  // Threads in a lockdown query finish within its 2 s time-outs; a tunnel
  // whose owner never calls done is left to end on its own.
  std::unique_lock guard(state_->lock);
  // Gives up after 5 seconds. Threads still running then keep State alive through their own
  // shared_ptr.
  state_->wake.wait_for(guard, 5000ms, [&] { return state_->threads == 0; });
}

void USBMuxBridge::start() {
  {
    std::lock_guard guard(state_->lock);
    // A second call does nothing, and callbacks assigned after the first have no effect.
    if (state_->running) return;
    state_->running = true;
    state_->onTunnel = onTunnel;
    state_->onDevices = onDevices;
  }
  startThread(state_, [state = state_] { listenLoop(state); });
}

}  // namespace mirava
