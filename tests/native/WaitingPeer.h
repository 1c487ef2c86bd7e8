#pragma once
// Peers that hold a place of the native server while they wait, each on a
// thread of its own, for the lock-out tests and the flood benchmark: an
// approval request that nobody answers (every ping answered with a pong) or
// a silent socket, from a given source address (IPv4 of 127/8, or IPv6 made
// local as PrivateNetwork.h does), renewed the moment it ends when asked to.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "NativePeer.h"

namespace mirava::test {

// A valid device id of its own for every number.
inline std::string unknownID(unsigned prefix, unsigned number) {
  char id[40];
  std::snprintf(id, sizeof id, "9E2B0A5C-3F6D-4B71-%04X-%012X", prefix & 0xFFFF, number);
  return id;
}

// One attacking peer on a thread of its own: from its source address it holds
// a connection, either an approval request (answering every ping) or a
// silent socket, and when `renew` opens the next one as soon as it ends.
class Holder {
 public:
  enum class Kind { request, silent };

  Holder(Kind kind, std::string source, std::uint16_t port, bool renew, unsigned index)
      : kind_(kind), source_(std::move(source)), port_(port), renew_(renew), index_(index) {
    thread_ = std::thread([this] { run(); });
  }
  ~Holder() {
    stop_ = true;
    thread_.join();
  }

  // Approval requests acknowledged by the server, connections opened.
  int requests() const { return requests_.load(); }
  int connections() const { return connections_.load(); }

 private:
  void run() {
    for (unsigned round = 0; !stop_; ++round) {
      NativePeer peer;
      if (!peer.connect(source_.find(':') != std::string::npos ? "::1" : "127.0.0.1", port_, source_)) continue;
      ++connections_;
      if (kind_ == Kind::request) {
        nlohmann::json description{{"id", unknownID(index_, round)},
                                   {"displayName", "Holder"},
                                   {"model", "iPad13,4"},
                                   {"display", {{"width", 2388}, {"height", 1668}, {"scale", 2.0}}}};
        peer.sendDevice(description);
        peer.sendHello();
      }
      while (!stop_ && !peer.ended()) {
        auto message = peer.receive(std::chrono::milliseconds(20));
        if (!message) continue;
        if (message->type == WireType::ping) peer.sendPong();
        if (message->type == WireType::approvalPending) ++requests_;
      }
      if (!renew_) return;
    }
  }

  const Kind kind_;
  const std::string source_;
  const std::uint16_t port_;
  const bool renew_;
  const unsigned index_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace mirava::test
