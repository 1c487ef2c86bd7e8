// What bounds the server's connections: the places that the admission rules
// (AdmissionPolicy.h) hand out, made room for as they choose, and how many
// unsent bytes each connection may hold before it counts as a peer that does
// not read. Server queue.

#include "native/NativeServer.h"
#include "native/NativeTrace.h"

namespace mirava {

std::vector<AdmissionPolicy::Place> NativeServer::places(const Client* except) const {
  std::vector<AdmissionPolicy::Place> open;
  for (const auto& [key, client] : clients_) {
    if (client->closing || key == except) continue;
    AdmissionPolicy::Place place;
    place.id = client->serial;
    place.host = client->remoteHost.value_or("");
    place.usb = client->usb;
    place.stage = client->authorized  ? AdmissionPolicy::Stage::admitted
                  : client->pending() ? AdmissionPolicy::Stage::requesting
                  : client->metadata  ? AdmissionPolicy::Stage::described
                                      : AdmissionPolicy::Stage::connected;
    place.steppedAt = client->steppedAt;
    place.order = client->stepOrder;
    open.push_back(std::move(place));
  }
  return open;
}

NativeServer::ClientPtr NativeServer::clientWithSerial(std::uint64_t serial) const {
  for (const auto& [key, client] : clients_) {
    if (client->serial == serial) return client;
  }
  return nullptr;
}

void NativeServer::step(Client& client) {
  client.steppedAt = now();
  client.stepOrder = ++nextProgress_;
}

bool NativeServer::makeRoom(const Client& newcomer) {
  auto open = places();
  auto choice = admission_.connection(open, now());
  const std::string from = newcomer.remoteHost.value_or("?");
  if (choice.verdict == AdmissionPolicy::Verdict::refuse) {
    nativeTrace("refused new connection from " + from + ": " + std::to_string(open.size()) +
                " connections already open");
    return false;
  }
  if (choice.verdict == AdmissionPolicy::Verdict::replace) {
    if (auto victim = clientWithSerial(choice.victim)) {
      nativeTrace("evicted " + label(*victim) + " for a new connection from " + from +
                  ": every place of a connection describing itself is taken");
      victim->closing = true;
      victim->cancel();
    }
  }
  return true;
}

bool NativeServer::makeRoomForRequest(const ClientPtr& client) {
  if (client->usb) return true;
  double time = now();
  auto choice = admission_.request(places(), client->serial, time);
  if (choice.verdict == AdmissionPolicy::Verdict::refuse) {
    nativeTrace("request of " + label(*client) + " refused: every request place is taken");
    admission_.gaveWay(client->remoteHost.value_or(""), time);
    refuse(client, RejectionCode::timeout);
    return false;
  }
  if (choice.verdict == AdmissionPolicy::Verdict::replace) {
    if (auto victim = clientWithSerial(choice.victim)) {
      nativeTrace("request of " + label(*victim) + " gives way to the request of " + label(*client));
      admission_.gaveWay(victim->remoteHost.value_or(""), time);
      refuse(victim, RejectionCode::timeout);
    }
  }
  return true;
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
