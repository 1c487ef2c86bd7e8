#pragma once
// The viewer's HTTP/1.1 server: a TCP listener on a port the system picks, on
// every interface, answering the viewer page, long-polled JPEG frames, frame
// confirmations and a status document, all guarded by a random token.
// Created, started, stopped and destroyed on the main thread; all network work
// runs on its serial queue "Mirava.http". onReady/onError are delivered on the
// main queue. Destroying the server closes every connection before it returns.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "browser/FrameStore.h"

namespace mirava {

class SerialQueue;

class DisplayServer {
 public:
  // When every place is taken, a new connection takes the place of one whose
  // request head is still incomplete headGrace after its accept, else of a
  // long poll that waits, which is answered at once with 204, else of a
  // younger incomplete head (first of the prefix, then the address, whose
  // heads gave way most often lately), and only then of the poll of a client answered
  // early within pollRespite (see EvictionChoice.h); only when none may give
  // way is it closed unanswered.
  // No network group holds more than half the places with waiting long polls.
  static constexpr std::size_t maxConnections = 16;
  static constexpr double headGrace = 1.0;
  static constexpr double pollRespite = 1.0;
  static constexpr std::size_t maxHeadBytes = 8192;
  static constexpr double connectionLifetime = 12.0;
  static constexpr double pollWait = 1.5;
  static constexpr double pollStep = 0.005;

  struct Options {
    // The viewer page; none means the installed "viewer.html".
    std::optional<std::string> pagePath;
    // Whether screen capture is allowed, for the status document; none means
    // the system's pre-flight test.
    std::function<bool()> capturePermission;
  };

  // Reads the viewer page; throws DomainError ("Mirava", 2) when it is
  // missing and std::system_error when it cannot be read.
  explicit DisplayServer(std::shared_ptr<FrameStore> store);
  DisplayServer(std::shared_ptr<FrameStore> store, Options options);
  ~DisplayServer();
  DisplayServer(const DisplayServer&) = delete;
  DisplayServer& operator=(const DisplayServer&) = delete;

  // Opens the listener; throws std::system_error when it cannot be created.
  void start();
  // Returns at once; the queue then closes the listener and every connection.
  void stop();
  // Waits for the queue: a new token, every connection closed, the store's
  // viewer forgotten. Never call it from the server's queue.
  void disconnectViewers();

  // The current token (32 lowercase hexadecimal characters); any thread.
  std::string token() const;
  // The listening port once ready; none before, and after a listener failure.
  std::optional<std::uint16_t> port() const { return port_; }

  std::function<void()> onReady;
  std::function<void(const std::string&)> onError;

 private:
  struct Core;
  void listenerReady(std::uint16_t port);
  void listenerFailed(const std::string& description);

  std::optional<std::uint16_t> port_;
  std::unique_ptr<SerialQueue> queue_;
  std::shared_ptr<Core> core_;
  // Main-queue hops hold this weakly: the server is destroyed on the main thread.
  std::shared_ptr<DisplayServer*> self_;
};

}  // namespace mirava
