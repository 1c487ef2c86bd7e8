// What bounds the server's connections: how many may be open and which one
// gives way to a newcomer, how many may wait for the user's approval, and
// how many unsent bytes each may hold before it counts as a peer that does
// not read. Server queue.

#include <algorithm>
#include <tuple>

#include "native/NativeServer.h"
#include "native/NativeTrace.h"
#include "platform/EvictionChoice.h"

namespace mirava {

namespace {

// Of connections held in as many places per group: one that never sent a
// byte goes first; then a request waiting for the user, as a waiting peer
// must not keep one that is describing itself out (of those, one of a group
// whose requests gave way lately, as it keeps coming back, then the oldest);
// then the one silent longest, so never one whose bytes are still arriving.
using WaitingKey = std::tuple<bool, bool, std::int64_t, std::uint64_t>;

}  // namespace

std::size_t NativeServer::openConnections() const {
  std::size_t open = 0;
  for (const auto& [key, client] : clients_) open += !client->closing;
  return open;
}

bool NativeServer::makeRoom(const Client& newcomer) {
  std::size_t count = openConnections();
  if (count < options_.maxOpenConnections) return true;
  std::string open = ": " + std::to_string(count) + " connections already open";
  auto victim = evictionCandidate();
  if (!victim) {
    traceSummary_.add(TraceSummary::Kind::refused, now(),
                      "refused new connection from " + newcomer.remoteHost.value_or("?") + open);
    return false;
  }
  traceSummary_.add(TraceSummary::Kind::evicted, now(),
                    "evicted " + label(*victim) + " for a new connection from " + newcomer.remoteHost.value_or("?") +
                        open);
  yielded_.add(victim->remoteHost.value_or(""), now());
  if (victim->pending()) {
    refuse(victim, RejectionCode::timeout);
    publish();
    return true;
  }
  victim->closing = true;
  victim->cancel();
  return true;
}

// Every network connection that is not admitted may give way: an admitted
// iPad and a tunnel at the cable keep their places.
NativeServer::ClientPtr NativeServer::evictionCandidate() const {
  std::vector<ClientPtr> waiting;
  for (const auto& [key, client] : clients_) {
    if (client->usb || client->closing || client->authorized) continue;
    waiting.push_back(client);
  }
  double time = now();
  return evictionChoice(
      waiting, [](const ClientPtr& c) { return c->remoteHost.value_or(""); },
      [this, time](const ClientPtr& c, const std::string& group) {
        if (!c->pending()) return WaitingKey{c->spoke, true, 0, c->progress};
        auto history = static_cast<std::int64_t>(yielded_.count(group, time));
        return WaitingKey{true, false, -history, c->requestSerial};
      });
}

// Requests waiting for the user hold at most half the places, so that there
// is always room for a connection to describe itself. The newest counts for
// its network group but never gives way itself.
void NativeServer::limitWaitingRequests(const ClientPtr& newest) {
  if (newest->usb) return;
  std::vector<ClientPtr> waiting;
  for (const auto& [key, client] : clients_) {
    if (!client->usb && !client->closing && client->pending()) waiting.push_back(client);
  }
  std::size_t share = std::max<std::size_t>(1, options_.maxOpenConnections / 2);
  if (waiting.size() <= share) return;
  double time = now();
  auto victim = evictionChoice(
      waiting, [](const ClientPtr& c) { return c->remoteHost.value_or(""); },
      [this, time, &newest](const ClientPtr& c, const std::string& group) {
        auto history = static_cast<std::int64_t>(yielded_.count(group, time));
        return std::tuple<bool, std::int64_t, std::uint64_t>{c == newest, -history, c->requestSerial};
      });
  if (!victim || victim == newest) return;
  nativeTrace("request of " + label(*victim) + " gives way to the request of " + label(*newest));
  yielded_.add(victim->remoteHost.value_or(""), time);
  refuse(victim, RejectionCode::timeout);
}

void NativeServer::send(const ClientPtr& client, WireType type, const Bytes& payload, std::function<void()> done) {
  transmit(client, std::make_shared<const Bytes>(wireMessage(type, payload)), std::move(done));
}

void NativeServer::sendFarewell(const ClientPtr& client, WireType type, const Bytes& payload,
                                std::function<void()> done) {
  if (!client->unsentDropped) {
    client->unsentDropped = true;
    // Frames waiting behind the one being written are of no use now.
    if (client->dropUnsent) client->dropUnsent();
  }
  transmit(client, std::make_shared<const Bytes>(wireMessage(type, payload)), std::move(done), false);
}

void NativeServer::transmit(const ClientPtr& client, SharedBytes bytes, std::function<void()> done, bool capped) {
  std::size_t size = bytes ? bytes->size() : 0;
  std::size_t limit = client->authorized ? maxUnsentBytesAdmitted : maxUnsentBytes;
  std::size_t queued = client->unsent->load();
  if (capped && queued + size > limit) {
    // A peer that stops reading would otherwise grow the queue without bound.
    nativeTrace("connection failed: " + label(*client) + " left " + std::to_string(queued) + " bytes unread");
    client->cancel();
    if (done) done();
    return;
  }
  client->unsent->fetch_add(size);
  client->sendBytes(std::move(bytes), [unsent = client->unsent, size, done = std::move(done)] {
    unsent->fetch_sub(size);
    if (done) done();
  });
}

}  // namespace mirava
