/*
 * Answers usbmuxd clients on a UNIX socket from a table of devices that the test edits. An accept
 * thread starts one worker per connection; serve() records each request, then registers a
 * listener, passes the connection to serveLockdown(), queues it as a tunnel for nextTunnel(), or
 * rejects it. One mutex guards the tables, descriptor sets and request log, and changed_ wakes the
 * waiting test methods. The destructor has to unblock and join the threads before it closes what
 * they use.
 */
#include "support/usbmuxd/USBMuxDouble.h"

#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace mirava::test {

namespace {

// Clients send the port byte-swapped: 62078 is 0xF27E, which swapped is 0x7EF2, or 32498.
constexpr std::int64_t lockdownPortSwapped = 32498;  // 62078 in network byte order
constexpr std::int64_t appPortSwapped = 59872;       // 57577 in network byte order

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// The content goes in unescaped because it is already markup; key() and string() escape names and
// values before they get here.
std::string plistXML(const std::string& dictContent) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>" + dictContent + "</dict>\n</plist>\n";
}
std::string key(const std::string& name) { return "<key>" + escape(name) + "</key>"; }
std::string string(const std::string& name, const std::string& value) {
  return key(name) + "<string>" + escape(value) + "</string>";
}
std::string integer(const std::string& name, std::int64_t value) {
  return key(name) + "<integer>" + std::to_string(value) + "</integer>";
}
std::string result(std::int64_t number) { return plistXML(string("MessageType", "Result") + integer("Number", number)); }

std::string attachedEvent(const USBMuxDouble::Device& device) {
  return plistXML(string("MessageType", "Attached") + integer("DeviceID", device.id) + key("Properties") + "<dict>" +
                  string("ConnectionType", device.connectionType) + integer("DeviceID", device.id) +
                  string("SerialNumber", device.serial) + "</dict>");
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// False on an error or when the peer closes first, even after a partial read; a count of 0
// succeeds without touching the socket.
bool readExactly(int fd, std::uint8_t* out, std::size_t count) {
  std::size_t offset = 0;
  while (offset < count) {
    ssize_t n = ::recv(fd, out + offset, count - offset, 0);
    if (n <= 0) return false;
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (n <= 0) return false;
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

// Text and integer members of a property-list dictionary.
void readMembers(const std::string& body, std::map<std::string, std::string>& texts,
                 std::map<std::string, std::int64_t>& numbers) {
  // Stays null when the body does not parse, in which case both maps are left as they were.
  plist_t root = nullptr;
  plist_from_xml(body.data(), static_cast<std::uint32_t>(body.size()), &root);
  if (!root) return;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root, &iter);
    while (iter) {
      char* name = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(root, iter, &name, &item);
      if (!item) {
        std::free(name);
        break;
      }
      // Members of other types, nested dictionaries among them, are skipped. The name and the
      // string value are copies allocated by libplist, so both are freed here.
      if (plist_get_node_type(item) == PLIST_STRING) {
        char* value = nullptr;
        plist_get_string_val(item, &value);
        texts[name] = value ? value : "";
        std::free(value);
      } else if (plist_get_node_type(item) == PLIST_UINT) {
        std::uint64_t value = 0;
        plist_get_uint_val(item, &value);
        numbers[name] = static_cast<std::int64_t>(value);
      }
      std::free(name);
    }
    std::free(iter);
  }
  plist_free(root);
}

}  // namespace

// A socket file left by an earlier run would make bind fail, hence the unlink first. The socket
// listens before the constructor returns, so a client can connect at once.
USBMuxDouble::USBMuxDouble(std::string path) : path_(std::move(path)) {
  ::unlink(path_.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 16);
  int wake[2];
  if (::pipe(wake) == 0) {
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
  }
  // Started last, because the loop reads the listener and the wake pipe without the mutex.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Shutting the sockets down ends the workers' blocking reads, and the byte in the pipe ends the
// accept loop's poll. The accept thread is joined first since it is the one that adds workers. The
// workers are joined without the mutex, which serve() takes on its way out. Only tunnels nobody
// took are closed here.
USBMuxDouble::~USBMuxDouble() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wakeWrite_ >= 0) (void)::write(wakeWrite_, "x", 1);
  acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  for (int fd : tunnels_) ::close(fd);
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  ::unlink(path_.c_str());
}

void USBMuxDouble::acceptLoop() {
  while (true) {
    pollfd waits[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The destructor has already gone through open_, so a connection registered now would never be
    // shut down and joining its worker could hang.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Prefixes the body with four little-endian words: total length including these 16 bytes, 1, 8 and
// the tag. A 300-byte body gives 316, sent as 3C 01 00 00.
bool USBMuxDouble::sendTo(int fd, const std::string& xmlBody, std::uint32_t tag) {
  std::string bytes(16, '\0');
  auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  put(0, static_cast<std::uint32_t>(16 + xmlBody.size()));
  put(4, 1);
  put(8, 8);
  put(12, tag);
  return writeAll(fd, bytes + xmlBody);
}

void USBMuxDouble::serve(int fd) {
  bool keep = false;  // handed to the test as a tunnel end
  while (true) {
    std::uint8_t header[16];
    if (!readExactly(fd, header, 16)) break;
    Request request;
    request.length = le32(header);
    request.version = le32(header + 4);
    request.type = le32(header + 8);
    request.tag = le32(header + 12);
    // The length counts the header, so less than 16 would underflow the subtraction below; the
    // upper bound of 1 MiB limits the allocation.
    if (request.length < 16 || request.length > 1 << 20) break;
    request.body.resize(request.length - 16);
    if (!readExactly(fd, reinterpret_cast<std::uint8_t*>(request.body.data()), request.body.size())) break;
    readMembers(request.body, request.texts, request.numbers);
    request.messageType = request.texts["MessageType"];
    if (request.numbers.count("DeviceID")) request.deviceID = request.numbers["DeviceID"];
    if (request.numbers.count("PortNumber")) request.port = request.numbers["PortNumber"];

    // Held while replying as well, so a test woken by the new request finds the tables already
    // updated, and events from attach() cannot mix with the bytes sent here.
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    changed_.notify_all();
    if (request.messageType == "Listen") {
      listenCount_++;
      sendTo(fd, result(0), request.tag);
      // Joins the set after the result is sent, so the client sees the answer to Listen before any
      // event. Devices attached earlier are then announced with tag 0, as they answer no request.
      listeners_.insert(fd);
      for (const auto& [id, device] : devices_) sendTo(fd, attachedEvent(device), 0);
      continue;
    }
    if (request.messageType != "Connect" || !request.deviceID || !devices_.count(*request.deviceID)) {
      sendTo(fd, result(2), request.tag);  // bad device
      break;
    }
    std::int64_t id = *request.deviceID;
    if (request.port == lockdownPortSwapped) {
      sendTo(fd, result(0), request.tag);
      // serveLockdown() locks the same non-recursive mutex, so it has to be free by then.
      lock.unlock();
      serveLockdown(fd, id);
      break;
    }
    // After refuseTunnels(id, 2), two Connects are answered with 3 and the third becomes a tunnel.
    if (request.port == appPortSwapped && refusals_[id] == 0) {
      sendTo(fd, result(0), request.tag);
      tunnels_.push_back(fd);
      changed_.notify_all();
      // The worker ends but the descriptor stays open and in open_, so dropConnections() still
      // reaches it until nextTunnel() takes it.
      keep = true;
      break;
    }
    if (refusals_[id] > 0) refusals_[id]--;
    sendTo(fd, result(3), request.tag);  // connection refused
    break;
  }
  // The lock taken inside the loop was released on leaving it. The descriptor leaves both sets
  // before it is closed, since the system may give its number to a new connection.
  std::lock_guard lock(mutex_);
  listeners_.erase(fd);
  changed_.notify_all();
  if (!keep) {
    open_.erase(fd);
    ::close(fd);
  }
}

// Answers queries until the client hangs up or sends a length of 0 or above 1 MiB; serve() then
// closes the descriptor. Lengths here are big-endian and exclude the 4-byte prefix, so 300 travels
// as 00 00 01 2C.
void USBMuxDouble::serveLockdown(int fd, std::int64_t id) {
  while (true) {
    std::uint8_t prefix[4];
    if (!readExactly(fd, prefix, 4)) return;
    std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                           (std::uint32_t{prefix[2]} << 8) | prefix[3];
    if (length == 0 || length > 1 << 20) return;
    std::string body(length, '\0');
    if (!readExactly(fd, reinterpret_cast<std::uint8_t*>(body.data()), length)) return;
    Request request;
    readMembers(body, request.texts, request.numbers);
    // The prefix sets these apart from socket requests in the shared log; their header fields,
    // deviceID and port stay unset.
    request.messageType = "Lockdown:" + request.texts["Request"];
    request.body = body;
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      changed_.notify_all();
      // Looked up for each query, so a device detached during the conversation yields
      // MissingValue, as an unknown key does.
      auto device = devices_.find(id);
      std::optional<std::string> value;
      if (device != devices_.end()) {
        auto found = device->second.lockdown.find(request.texts["Key"]);
        if (found != device->second.lockdown.end()) value = found->second;
      }
      if (value) {
        reply = plistXML(string("Key", request.texts["Key"]) + string("Request", "GetValue") + string("Value", *value));
      } else {
        reply = plistXML(string("Error", "MissingValue") + string("Request", "GetValue"));
      }
    }
    std::string framed(4, '\0');
    for (int i = 0; i < 4; ++i) framed[i] = static_cast<char>(reply.size() >> (24 - 8 * i));
    if (!writeAll(fd, framed + reply)) return;
  }
}

// An id already present is replaced and announced again. Later listeners learn of the device from
// serve().
void USBMuxDouble::attach(const Device& device) {
  std::lock_guard lock(mutex_);
  devices_[device.id] = device;
  for (int fd : listeners_) sendTo(fd, attachedEvent(device), 0);
}

// The event goes out even for an unknown id, and tunnels already open to the device stay open.
void USBMuxDouble::detach(std::int64_t id) {
  std::lock_guard lock(mutex_);
  devices_.erase(id);
  for (int fd : listeners_) sendTo(fd, plistXML(string("MessageType", "Detached") + integer("DeviceID", id)), 0);
}

// Sets the count rather than adding to it, so 0 lifts a refusal.
void USBMuxDouble::refuseTunnels(std::int64_t id, int times) {
  std::lock_guard lock(mutex_);
  refusals_[id] = times;
}

// No body follows the 16 bytes, whatever length they announce.
void USBMuxDouble::sendHeaderWithLength(std::uint32_t length) {
  std::lock_guard lock(mutex_);
  std::string bytes(16, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(length >> (8 * i));
  bytes[4] = 1;
  bytes[8] = 8;
  for (int fd : listeners_) writeAll(fd, bytes);
}

// Shuts down without closing: each worker sees its read end and does its own cleanup, so no
// descriptor is closed under a thread using it.
void USBMuxDouble::dropConnections() {
  std::lock_guard lock(mutex_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

std::vector<USBMuxDouble::Request> USBMuxDouble::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Grows with every Listen and never falls, so a client that reconnects and listens again raises
// it.
int USBMuxDouble::listenCount() {
  std::lock_guard lock(mutex_);
  return listenCount_;
}

// Also true at once when nobody has listened yet.
bool USBMuxDouble::waitForNoListeners(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return listeners_.empty(); });
}

// Hands out tunnels in the order they were made. The descriptor then belongs to the caller, who
// must close it; neither the destructor nor dropConnections() touches it any more.
std::optional<int> USBMuxDouble::nextTunnel(int timeoutMs) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !tunnels_.empty(); })) return std::nullopt;
  int fd = tunnels_.front();
  tunnels_.erase(tunnels_.begin());
  open_.erase(fd);
  return fd;
}

// The predicate runs with the mutex held, so calling the double's own methods from it would
// deadlock.
bool USBMuxDouble::waitForRequests(const std::function<bool(const std::vector<Request>&)>& pred, int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(requests_); });
}

}  // namespace mirava::test
