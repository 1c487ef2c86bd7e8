// What bounds the server's connections: how many may be open and which one
// gives way to a newcomer, and how many unsent bytes each may hold before it
// counts as a peer that does not read. Server queue.

#include "native/NativeServer.h"
#include "native/NativeTrace.h"
#include "platform/EvictionChoice.h"

namespace mirava {

bool NativeServer::makeRoom(const Client& newcomer) {
  if (clients_.size() < options_.maxOpenConnections) return true;
  std::string open = ": " + std::to_string(clients_.size()) + " connections already open";
  auto victim = evictionCandidate();
  if (!victim) {
    traceSummary_.add(TraceSummary::Kind::refused, now(),
                      "refused new connection from " + newcomer.remoteHost.value_or("?") + open);
    return false;
  }
  traceSummary_.add(TraceSummary::Kind::evicted, now(),
                    "evicted " + label(*victim) + " for a new connection from " + newcomer.remoteHost.value_or("?") +
                        open);
  victim->closing = true;
  victim->cancel();
  return true;
}

// A connection keeps its place only once it reached the admission decision
// (admitted, waiting for the user, or a tunnel at the cable); anything it
// sent before that proves nothing.
NativeServer::ClientPtr NativeServer::evictionCandidate() const {
  std::vector<ClientPtr> replaceable;
  for (const auto& [key, client] : clients_) {
    if (client->usb || client->closing || client->authorized || client->pending()) continue;
    replaceable.push_back(client);
  }
  return evictionChoice(
      replaceable, [](const ClientPtr& c) { return c->remoteHost.value_or(""); },
      [](const ClientPtr& c) { return c->progress; });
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
