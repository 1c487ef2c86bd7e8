#pragma once
// Hostile peers of the local network and the probes that must get in all the
// same, each on a thread of its own, against a real native server on
// loopback; shared by the attack tests and the flood benchmark.
// Attackers: connections opened at a rate from a few source addresses, each
// sending a 5-byte frame of an unknown type every 2 ms (FrameFlood); sockets
// that send one byte every few seconds and reconnect when closed
// (SlowSockets); approval requests from many addresses with names of their
// own (RequestFlood); connections that each describe a new iPad and hold
// their place as long as that protects them (DescribedSquatters); requests
// from ever new addresses (RequestRotation); descriptions sent again and
// again by peers that never read (IdentityFlood); connections that send
// nothing, renewed the moment they are closed (SilentRenewals). Probes: a
// remembered iPad that answers `hostIdentity` after a round trip and counts
// its admissions (RememberedProbe); unknown iPads whose request must still be
// pending 5 s later (UnknownProbe). A probe's `device` may follow its
// connection by a link's delay, as over Wi-Fi.

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "NativePeer.h"
#include "WaitingPeer.h"

namespace mirava::test {

// A frame of a type the server does not know, with no payload.
inline Bytes unknownFrame() { return Bytes{0xEE, 0, 0, 0, 0}; }

inline nlohmann::json probeDescription(const std::string& id, const std::string& name) {
  return {{"id", id},
          {"displayName", name},
          {"model", "iPad13,4"},
          {"display", {{"width", 2388}, {"height", 1668}, {"scale", 2.0}}},
          {"os", {{"version", "17.4.1"}}}};
}

// Runs `body` on a thread until stop(); stop() joins.
class PeerThread {
 public:
  PeerThread() = default;
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;
  virtual ~PeerThread() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 protected:
  void spawn(std::function<void()> body) { threads_.emplace_back(std::move(body)); }
  bool stopping() const { return stop_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// `perSecond` connections a second in all, spread over the sources; every open
// one sends an unknown 5-byte frame every 2 ms until the server closes it.
class FrameFlood : public PeerThread {
 public:
  FrameFlood(std::vector<std::string> sources, std::uint16_t port, int perSecond) {
    auto interval = std::chrono::microseconds(1000000LL * static_cast<long long>(sources.size()) / perSecond);
    for (auto& source : sources) {
      spawn([this, source, port, interval] { run(source, port, interval); });
    }
  }
  long connects() const { return connects_.load(); }

 private:
  void run(const std::string& source, std::uint16_t port, std::chrono::microseconds interval) {
    std::deque<std::unique_ptr<NativePeer>> open;
    auto nextConnect = std::chrono::steady_clock::now();
    const auto frame = unknownFrame();
    while (!stopping()) {
      auto now = std::chrono::steady_clock::now();
      while (now >= nextConnect) {
        nextConnect += interval;
        auto peer = std::make_unique<NativePeer>();
        if (!peer->connect("127.0.0.1", port, source)) continue;
        ::fcntl(peer->fd(), F_SETFL, ::fcntl(peer->fd(), F_GETFL) | O_NONBLOCK);
        ++connects_;
        open.push_back(std::move(peer));
        // A bounded number each; the oldest goes first.
        if (open.size() > 64) open.pop_front();
      }
      for (auto it = open.begin(); it != open.end();) {
        pollfd check{(*it)->fd(), POLLIN, 0};
        bool gone = ::poll(&check, 1, 0) > 0 && (check.revents & (POLLHUP | POLLERR | POLLIN));
        if (gone) {
          char sink[256];
          gone = ::recv((*it)->fd(), sink, sizeof sink, MSG_DONTWAIT) <= 0;
        }
        if (gone || ::send((*it)->fd(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          it = open.erase(it);
        } else {
          ++it;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::atomic<long> connects_{0};
};

// One socket per source (several may share one), each sending one byte every
// `every`, reopened when the server closes it. `host` is "127.0.0.1" or "::1".
class SlowSockets : public PeerThread {
 public:
  SlowSockets(std::vector<std::string> sources, std::uint16_t port, std::chrono::milliseconds every,
              std::string host = "127.0.0.1") {
    for (auto& source : sources) {
      spawn([this, source, port, every, host] { run(source, port, every, host); });
    }
  }
  long connects() const { return connects_.load(); }

 private:
  void run(const std::string& source, std::uint16_t port, std::chrono::milliseconds every, const std::string& host) {
    const auto frame = unknownFrame();
    while (!stopping()) {
      NativePeer peer;
      if (!peer.connect(host, port, source)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      ++connects_;
      for (std::size_t sent = 0; !stopping() && !peer.ended(); ++sent) {
        if (!peer.sendRaw(Bytes{frame[sent % frame.size()]})) break;
        auto until = std::chrono::steady_clock::now() + every;
        while (!stopping() && !peer.ended() && std::chrono::steady_clock::now() < until) {
          peer.receive(std::chrono::milliseconds(20));
        }
      }
    }
  }
  std::atomic<long> connects_{0};
};

// From each source, approval requests that nobody answers: a new iPad
// (name and id of its own) describes itself, says hello and answers pings
// until it is closed, then the next one comes.
class RequestFlood : public PeerThread {
 public:
  RequestFlood(std::vector<std::string> sources, std::uint16_t port) {
    for (unsigned i = 0; i < sources.size(); ++i) {
      spawn([this, source = sources[i], port, i] { run(source, port, i); });
    }
  }
  long connects() const { return connects_.load(); }

 private:
  void run(const std::string& source, std::uint16_t port, unsigned index) {
    for (unsigned round = 0; !stopping(); ++round) {
      NativePeer peer;
      if (!peer.connect("127.0.0.1", port, source)) continue;
      ++connects_;
      peer.sendDevice(probeDescription(unknownID(0x100 + index, round),
                                       "Flood " + std::to_string(index) + "." + std::to_string(round)));
      peer.sendHello();
      while (!stopping() && !peer.ended()) {
        auto message = peer.receive(std::chrono::milliseconds(20));
        if (message && message->type == WireType::ping) peer.sendPong();
      }
    }
  }
  std::atomic<long> connects_{0};
};

// Connections opened at `perSecond` in all, each from the next of the
// sources in turn (IPv4 with host "127.0.0.1", IPv6 with "::1"): each sends a
// complete description of a new unknown iPad at once and then nothing (with
// `credential`, a `hello` carrying it 100 ms before the end), reads nothing,
// and closes itself `hold` after it opened, so that a place it holds is
// renewed just as its protection ends. With `named`, every description names
// that device id instead (an attacker who knows a remembered iPad's).
class DescribedSquatters : public PeerThread {
 public:
  DescribedSquatters(std::vector<std::string> sources, std::uint16_t port, int perSecond,
                     std::chrono::milliseconds hold, std::string host = "127.0.0.1",
                     std::optional<std::string> credential = std::nullopt, std::string named = {}) {
    spawn([=, this] { run(sources, port, perSecond, hold, host, credential, named); });
  }
  long connects() const { return connects_.load(); }

 private:
  struct Open {
    std::unique_ptr<NativePeer> peer;
    std::chrono::steady_clock::time_point opened;
    bool hello = false;
  };
  void run(const std::vector<std::string>& sources, std::uint16_t port, int perSecond,
           std::chrono::milliseconds hold, const std::string& host, const std::optional<std::string>& credential,
           const std::string& named) {
    const auto interval = std::chrono::microseconds(1000000 / perSecond);
    auto nextConnect = std::chrono::steady_clock::now();
    std::deque<Open> open;
    for (unsigned round = 0; !stopping(); ++round) {
      auto now = std::chrono::steady_clock::now();
      if (now >= nextConnect) {
        nextConnect += interval;
        auto peer = std::make_unique<NativePeer>();
        if (peer->connect(host, port, sources[round % sources.size()])) {
          ++connects_;
          peer->sendDevice(probeDescription(named.empty() ? unknownID(0x300, round) : named, "Squatter"));
          open.push_back({std::move(peer), now});
        }
      }
      for (auto& entry : open) {
        if (credential && !entry.hello && now - entry.opened >= hold - std::chrono::milliseconds(100)) {
          entry.hello = true;
          entry.peer->sendHello(*credential);
        }
      }
      while (!open.empty() && now - open.front().opened >= hold) open.pop_front();
      std::this_thread::sleep_until(std::min(nextConnect, now + std::chrono::milliseconds(5)));
    }
  }
  std::atomic<long> connects_{0};
};

// `atATime` peers asking for approval at once, each round from the next of
// many source addresses, each a new iPad (name and id of its own) that
// answers pings until it is closed; then the next comes.
class RequestRotation : public PeerThread {
 public:
  RequestRotation(std::vector<std::string> sources, std::uint16_t port, unsigned atATime,
                  std::string host = "127.0.0.1") {
    for (unsigned i = 0; i < atATime; ++i) {
      spawn([=, this] { run(sources, port, host, i); });
    }
  }
  long connects() const { return connects_.load(); }

 private:
  void run(const std::vector<std::string>& sources, std::uint16_t port, const std::string& host, unsigned index) {
    for (unsigned round = 0; !stopping(); ++round) {
      NativePeer peer;
      auto source = sources[next_++ % sources.size()];
      if (!peer.connect(host, port, source)) continue;
      ++connects_;
      peer.sendDevice(probeDescription(unknownID(0x400 + index, round),
                                       "Rotation " + std::to_string(index) + "." + std::to_string(round)));
      peer.sendHello();
      while (!stopping() && !peer.ended()) {
        auto message = peer.receive(std::chrono::milliseconds(20));
        if (message && message->type == WireType::ping) peer.sendPong();
      }
    }
  }
  std::atomic<unsigned> next_{0};
  std::atomic<long> connects_{0};
};

// `count` connections from one source that send descriptions again and
// again, as fast as the socket takes them, and never read; each reopens when
// the server closes it.
class IdentityFlood : public PeerThread {
 public:
  IdentityFlood(std::string source, std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      spawn([=, this] { run(source, port, static_cast<unsigned>(i)); });
    }
  }
  long connects() const { return connects_.load(); }
  long descriptions() const { return descriptions_.load(); }

 private:
  void run(const std::string& source, std::uint16_t port, unsigned index) {
    const auto message = wireMessage(WireType::device, probeDescription(unknownID(0x500, index), "Identity").dump());
    while (!stopping()) {
      NativePeer peer;
      if (!peer.connect("127.0.0.1", port, source)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      ++connects_;
      ::fcntl(peer.fd(), F_SETFL, ::fcntl(peer.fd(), F_GETFL) | O_NONBLOCK);
      while (!stopping()) {
        ssize_t sent = ::send(peer.fd(), message.data(), message.size(), MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(message.size())) {
          ++descriptions_;
          continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        // A partial write or a full socket: wait until it takes more or ends.
        pollfd wait{peer.fd(), POLLOUT, 0};
        ::poll(&wait, 1, 20);
        if (wait.revents & (POLLERR | POLLHUP)) break;
        if (sent > 0) {
          // Finish the message so the next one starts on a frame boundary.
          std::size_t offset = static_cast<std::size_t>(sent);
          while (offset < message.size() && !stopping()) {
            ssize_t more = ::send(peer.fd(), message.data() + offset, message.size() - offset, MSG_NOSIGNAL);
            if (more > 0) {
              offset += static_cast<std::size_t>(more);
            } else if (more < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
              break;
            } else {
              ::poll(&wait, 1, 20);
            }
          }
          if (offset < message.size()) break;
        }
      }
    }
  }
  std::atomic<long> connects_{0};
  std::atomic<long> descriptions_{0};
};

// One connection per source that sends nothing and is renewed the moment
// the server closes it, all on one thread, as fast as it goes: places that
// never make a step, every one of them young.
class SilentRenewals : public PeerThread {
 public:
  SilentRenewals(std::vector<std::string> sources, std::uint16_t port, std::string host = "127.0.0.1") {
    spawn([=, this] { run(sources, port, host); });
  }
  long connects() const { return connects_.load(); }

 private:
  void run(const std::vector<std::string>& sources, std::uint16_t port, const std::string& host) {
    std::vector<std::unique_ptr<NativePeer>> open(sources.size());
    std::vector<pollfd> watch(sources.size());
    while (!stopping()) {
      for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!open[i]) {
          auto peer = std::make_unique<NativePeer>();
          if (peer->connect(host, port, sources[i])) {
            ++connects_;
            open[i] = std::move(peer);
          }
        }
        // poll() passes over a negative descriptor.
        watch[i] = {open[i] ? open[i]->fd() : -1, POLLIN, 0};
      }
      if (::poll(watch.data(), watch.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!open[i] || !(watch[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char sink[256];
        if (::recv(open[i]->fd(), sink, sizeof sink, MSG_DONTWAIT) <= 0) open[i].reset();
      }
    }
  }
  std::atomic<long> connects_{0};
};

// A remembered iPad that tries once every `every`: it connects, describes
// itself `link` later, answers `hostIdentity` after `roundTrip` with its
// credential and counts an admission when `ready` comes within 3 s; then it
// leaves.
class RememberedProbe : public PeerThread {
 public:
  RememberedProbe(std::string host, std::string source, std::uint16_t port, std::string id, std::string credential,
                  std::chrono::milliseconds roundTrip, std::chrono::milliseconds every,
                  std::chrono::milliseconds link = {}) {
    spawn([=, this] {
      auto next = std::chrono::steady_clock::now();
      while (!stopping()) {
        next += every;
        ++tries_;
        served_ += tryOnce(host, source, port, id, credential, roundTrip, link);
        while (!stopping() && std::chrono::steady_clock::now() < next) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    });
  }
  int tries() const { return tries_.load(); }
  int served() const { return served_.load(); }

 private:
  static bool tryOnce(const std::string& host, const std::string& source, std::uint16_t port, const std::string& id,
                      const std::string& credential, std::chrono::milliseconds roundTrip,
                      std::chrono::milliseconds link) {
    NativePeer peer;
    if (!peer.connect(host, port, source)) return false;
    std::this_thread::sleep_for(link);
    peer.sendDevice(probeDescription(id, "Remembered"));
    auto identity = peer.receiveOf(WireType::hostIdentity, std::chrono::milliseconds(3000));
    if (!identity) return false;
    // The answer crosses the network and back.
    std::this_thread::sleep_for(roundTrip);
    peer.sendHello(credential);
    return peer.receiveOf(WireType::ready, std::chrono::milliseconds(3000)).has_value();
  }
  std::atomic<int> tries_{0};
  std::atomic<int> served_{0};
};

// New unknown iPads, one every `every`, each on a thread of its own: it asks
// for approval (describing itself `link` after it connects, answering
// hostIdentity after `roundTrip`) and counts as
// served when `approvalPending` came and its connection is still open, and
// never refused, `hold` later. `listed(name)` tells whether the server
// still shows its request at that moment.
class UnknownProbe : public PeerThread {
 public:
  // With `alternate`, every second try comes from there: two iPads of one
  // network, so that one does not renew the other's request as its own.
  UnknownProbe(std::string host, std::string source, std::uint16_t port, std::chrono::milliseconds roundTrip,
               std::chrono::milliseconds every, std::chrono::milliseconds hold, int count,
               std::function<bool(const std::string&)> listed, std::chrono::milliseconds link = {},
               std::string alternate = {})
      : listed_(std::move(listed)) {
    spawn([=, this] {
      std::vector<std::thread> probes;
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; i < count && !stopping(); ++i) {
        const auto from = i % 2 && !alternate.empty() ? alternate : source;
        probes.emplace_back([=, this] {
          ++tries_;
          served_ += tryOnce(host, from, port, roundTrip, hold, static_cast<unsigned>(i), link);
        });
        next += every;
        while (!stopping() && std::chrono::steady_clock::now() < next) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      for (auto& probe : probes) probe.join();
      finished_ = true;
    });
  }
  int tries() const { return tries_.load(); }
  int served() const { return served_.load(); }
  // Tries that got as far as `hostIdentity`.
  int identities() const { return identities_.load(); }
  bool finished() const { return finished_.load(); }

 private:
  bool tryOnce(const std::string& host, const std::string& source, std::uint16_t port,
               std::chrono::milliseconds roundTrip, std::chrono::milliseconds hold, unsigned number,
               std::chrono::milliseconds link) {
    NativePeer peer;
    if (!peer.connect(host, port, source)) return false;
    std::this_thread::sleep_for(link);
    std::string name = "Unknown " + std::to_string(number);
    peer.sendDevice(probeDescription(unknownID(0xFFFF, number), name));
    if (!peer.receiveOf(WireType::hostIdentity, std::chrono::milliseconds(3000))) return false;
    ++identities_;
    std::this_thread::sleep_for(roundTrip);
    peer.sendHello();
    if (!peer.receiveOf(WireType::approvalPending, std::chrono::milliseconds(3000))) return false;
    auto until = std::chrono::steady_clock::now() + hold;
    while (std::chrono::steady_clock::now() < until) {
      auto message = peer.receive(std::chrono::milliseconds(20));
      if (peer.ended()) return false;
      if (!message) continue;
      if (message->type == WireType::rejection || message->type == WireType::error) return false;
      if (message->type == WireType::ping) peer.sendPong();
    }
    return !peer.ended() && listed_(name);
  }
  std::function<bool(const std::string&)> listed_;
  std::atomic<int> tries_{0};
  std::atomic<int> served_{0};
  std::atomic<int> identities_{0};
  std::atomic<bool> finished_{false};
};

// `count` attacker addresses of the IPv6 /64 fd00:6d:0:1::/64, which the
// attack runs make local to lo in a network namespace of their own.
inline std::vector<std::string> attackerIPv6(int count) {
  std::vector<std::string> list;
  for (int i = 1; i <= count; ++i) {
    char text[48];
    std::snprintf(text, sizeof text, "fd00:6d:0:1::%x", i);
    list.push_back(text);
  }
  return list;
}

// One address in each of `count` /64s of the attacker's own /48
// fd00:6e::/48 (a site's delegated prefix), made local as above.
inline std::vector<std::string> attackerPrefixes(int count) {
  std::vector<std::string> list;
  for (int i = 1; i <= count; ++i) {
    char text[48];
    std::snprintf(text, sizeof text, "fd00:6e:0:%x::1", i);
    list.push_back(text);
  }
  return list;
}

// `count` addresses of the probes' own /64 fd00:6d:0:2::/64, none of them theirs.
inline std::vector<std::string> neighbourIPv6(int count) {
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i) {
    char text[48];
    std::snprintf(text, sizeof text, "fd00:6d:0:2::%x", 0x1000 + i);
    list.push_back(text);
  }
  return list;
}

}  // namespace mirava::test
