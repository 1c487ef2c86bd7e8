#pragma once
// A stand-in for usbmuxd on a UNIX socket, speaking its property-list
// protocol: answers Listen (then reports attach and detach events) and
// Connect (to the lockdown port, whose GetValue queries it answers, or to the
// app's port, whose tunnel end it hands to the test). It can refuse a port a
// number of times, send a malformed header, and drop every connection as a
// restarting daemon would. Each connection has a thread; the test thread
// calls the rest. The socket file is removed when the double goes away.

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/Bytes.h"

namespace mirava::test {

class USBMuxDouble {
 public:
  struct Device {
    std::int64_t id = 0;
    std::string serial;
    std::string connectionType = "USB";
    std::map<std::string, std::string> lockdown;  // GetValue key to value
  };
  // One request as received: header fields and the raw body.
  struct Request {
    std::uint32_t length = 0, version = 0, type = 0, tag = 0;
    std::string body;
    std::string messageType;
    std::optional<std::int64_t> deviceID;
    std::optional<std::int64_t> port;
    std::map<std::string, std::string> texts;     // text members
    std::map<std::string, std::int64_t> numbers;  // integer members
  };

  explicit USBMuxDouble(std::string path);
  ~USBMuxDouble();
  USBMuxDouble(const USBMuxDouble&) = delete;
  USBMuxDouble& operator=(const USBMuxDouble&) = delete;

  const std::string& path() const { return path_; }

  void attach(const Device& device);
  void detach(std::int64_t id);
  // The next `times` Connect requests to the app's port on this device fail.
  void refuseTunnels(std::int64_t id, int times);
  // Every listen connection receives a header announcing `length` bytes.
  void sendHeaderWithLength(std::uint32_t length);
  // Closes every connection, tunnels included, as a restarting daemon would.
  void dropConnections();

  std::vector<Request> requests();
  int listenCount();
  // Waits until no Listen connection is open (the client has hung up).
  bool waitForNoListeners(int timeoutMs = 5000);
  // Waits for the double's end of the next tunnel to the app's port.
  std::optional<int> nextTunnel(int timeoutMs = 5000);
  // Waits until `pred` holds over the requests seen so far.
  bool waitForRequests(const std::function<bool(const std::vector<Request>&)>& pred, int timeoutMs = 8000);

 private:
  void acceptLoop();
  void serve(int fd);
  bool sendTo(int fd, const std::string& xmlBody, std::uint32_t tag);
  void serveLockdown(int fd, std::int64_t id);

  std::string path_;
  int listener_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::thread acceptThread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::int64_t, Device> devices_;
  std::map<std::int64_t, int> refusals_;
  std::set<int> open_;       // every connection the double still serves
  std::set<int> listeners_;  // connections that sent Listen
  std::vector<int> tunnels_; // handed-over tunnel ends not yet taken
  std::vector<Request> requests_;
  int listenCount_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace mirava::test
