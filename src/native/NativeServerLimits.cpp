// What bounds the server's connections: the places that the admission rules
// (AdmissionPolicy.h) hand out, made room for as they choose, and how many
// unsent bytes each connection may hold before it counts as a peer that does
// not read. Server queue.

#include "native/NativeServer.h"
#include "native/NativeTrace.h"
#include "platform/dispatch/SerialQueue.h"

namespace mirava {

namespace {

// Tested from the furthest stage back, because a client that is requesting or admitted may have
// its metadata as well.
AdmissionPolicy::Stage stage(const NativeServer::Client& client) {
  return client.authorized  ? AdmissionPolicy::Stage::admitted
         : client.pending() ? AdmissionPolicy::Stage::requesting
         : client.metadata  ? AdmissionPolicy::Stage::described
                            : AdmissionPolicy::Stage::connected;
}

}  // namespace

// Describes the open connections for the admission rules, which see these copies and not the
// clients. Closing ones are left out, as their places are already being given up.
std::vector<AdmissionPolicy::Place> NativeServer::places(const Client* except) const {
  std::vector<AdmissionPolicy::Place> open;
  for (const auto& [key, client] : clients_) {
    if (client->closing || key == except) continue;
    AdmissionPolicy::Place place;
    place.id = client->serial;
    place.host = client->remoteHost.value_or("");
    place.usb = client->usb;
    place.stage = stage(*client);
    place.steppedAt = client->steppedAt;
    place.order = client->stepOrder;
    place.look = client->look;
    // The id goes in only if it has a record or the client is admitted, so an unknown device is
    // not taken for a remembered one.
    if ((client->namesRemembered || client->authorized) && client->deviceID) {
      place.remembered = *client->deviceID;
      auto from = credentialHosts_.find(*client->deviceID);
      if (from != credentialHosts_.end()) place.credentialHost = from->second;
    }
    open.push_back(std::move(place));
  }
  return open;
}

// The rules name their victim by serial. Null means that no such client is left, and callers have
// to allow for that.
NativeServer::ClientPtr NativeServer::clientWithSerial(std::uint64_t serial) const {
  for (const auto& [key, client] : clients_) {
    if (client->serial == serial) return client;
  }
  return nullptr;
}

void NativeServer::step(Client& client) {
  client.steppedAt = now();
  // The counter keeps steps in order even when two fall on the same clock reading.
  client.stepOrder = ++nextProgress_;
}

void NativeServer::giveWay(Client& victim, const std::string& why) {
  if (victim.beyondBound) {
    refusedBeyondBound(victim);
  } else {
    nativeTrace("evicted " + label(victim) + ": " + why);
  }
  // A network client that left before describing itself is reported with its host, so the rules
  // can take that into account.
  if (!victim.usb && stage(victim) == AdmissionPolicy::Stage::connected) {
    admission_.gaveWayBeforeAStep(victim.remoteHost.value_or(""), now());
  }
  // Closed without a farewell; `closing` takes it out of places() at once, before the connection
  // has really ended.
  victim.closing = true;
  victim.cancel();
}

bool NativeServer::makeRoom(Client& newcomer) {
  auto open = places();
  auto choice = admission_.connection(open, now());
  const std::string from = newcomer.remoteHost.value_or("?");
  switch (choice.verdict) {
    case AdmissionPolicy::Verdict::refuse:
      nativeTrace("refused new connection from " + from + ": " + std::to_string(open.size()) +
                  " connections already open");
      return false;
    case AdmissionPolicy::Verdict::look:
      newcomer.look = true;
      // Remembers that no iPad place was free on arrival, so that losing the look is traced as a
      // refusal for that reason.
      newcomer.beyondBound = !admission_.mayAdmit(open);
      return true;
    case AdmissionPolicy::Verdict::replace:
      if (auto victim = clientWithSerial(choice.victim)) {
        // The newcomer gets the same kind of place: one held for a look stays a look. `open` was
        // taken before this and still counts the victim.
        newcomer.look = victim->look;
        giveWay(*victim, "a new connection from " + from + " takes its place (" + choice.reason + ")");
      }
      newcomer.beyondBound = !admission_.mayAdmit(open);
      return true;
    case AdmissionPolicy::Verdict::take:
      return true;
  }
  return true;
}

// Turns the look into a handshake place once the device has described itself. On false the caller
// goes no further with the handshake.
bool NativeServer::makeRoomForDescribed(Client& client) {
  // Twice at most: when the same iPad's older connection gave up a look or a
  // request, this one still needs a handshake place of its own.
  for (int round = 0; round < 2; ++round) {
    // places() is taken anew each round, so the victim of the first is no longer counted in the
    // second.
    auto choice = admission_.described(places(), client.serial, now());
    switch (choice.verdict) {
      case AdmissionPolicy::Verdict::take:
      case AdmissionPolicy::Verdict::look:
        // Clearing this also disarms the timer of armLook(), which acts only on a client still on
        // a look.
        client.look = false;
        return true;
      case AdmissionPolicy::Verdict::refuse:
        if (client.beyondBound) {
          refusedBeyondBound(client);
        } else {
          nativeTrace("refused " + label(client) + ": " + choice.reason);
        }
        client.closing = true;
        client.cancel();
        return false;
      case AdmissionPolicy::Verdict::replace: {
        auto victim = clientWithSerial(choice.victim);
        if (!victim) return !client.look;
        // Read before giveWay() changes the victim. Only a place of this kind can be taken over
        // directly; after any other the rules are asked again.
        bool handshakePlace = !victim->look && victim->isNew();
        giveWay(*victim, label(client) + " takes its place (" + choice.reason + ")");
        if (handshakePlace) {
          client.look = false;
          return true;
        }
        break;
      }
    }
  }
  return !client.look;
}

// A look lasts about a round trip: a newcomer whose `device` has not come by
// then leaves the place to the next.
void NativeServer::armLook(const ClientPtr& client) {
  std::weak_ptr<Client> weak = client;
  queue_->after(options_.lookTime, [weakServer = weak_from_this(), weak] {
    auto self = weakServer.lock();
    auto live = weak.lock();
    // By now the client may have described itself, begun to close or been removed; in each case
    // there is nothing left to end.
    if (!self || !live || !live->look || live->closing || !self->clients_.count(live.get())) return;
    if (live->beyondBound) {
      self->refusedBeyondBound(*live);
    } else {
      nativeTrace("look of " + self->label(*live) + " ended without a description");
    }
    live->closing = true;
    live->cancel();
  });
}

void NativeServer::refusedBeyondBound(const Client& client) {
  nativeTrace("refused new connection from " + client.remoteHost.value_or("?") + ": " +
              std::to_string(options_.maxOpenConnections) + " connections already open");
}

bool NativeServer::makeRoomForRequest(const ClientPtr& client) {
  // Requests over USB do not compete for the request places.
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
      // refuse() ends the older request at once, so its place is free before the caller records
      // the new one.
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
  // Done once per client: refuse() sends the rejection and then the notice, and dropping again for
  // the second would discard the first.
  if (!client->unsentDropped) {
    client->unsentDropped = true;
    // Frames waiting behind the one being written are of no use now.
    if (client->dropUnsent) client->dropUnsent();
  }
  // Sent without the cap, so a client at its limit can still be told why the connection ends.
  transmit(client, std::make_shared<const Bytes>(wireMessage(type, payload)), std::move(done), false);
}

// Counts the bytes handed to the connection but not yet written. With a limit of 1000 and 900
// waiting, a message of 200 is not sent and the connection is cancelled.
void NativeServer::transmit(const ClientPtr& client, SharedBytes bytes, std::function<void()> done, bool capped) {
  std::size_t size = bytes ? bytes->size() : 0;
  std::size_t limit = client->authorized ? maxUnsentBytesAdmitted : maxUnsentBytes;
  std::size_t queued = client->unsent->load();
  if (capped && queued + size > limit) {
    // A peer that stops reading would otherwise grow the queue without bound.
    nativeTrace("connection failed: " + label(*client) + " left " + std::to_string(queued) + " bytes unread");
    client->cancel();
    // The message was not sent, but `done` runs all the same, so a caller waiting for it is not
    // left hanging.
    if (done) done();
    return;
  }
  // Added before the send, because the completion may run on another queue and subtract before
  // sendBytes() returns.
  client->unsent->fetch_add(size);
  // The completion holds the counter itself, not the client, so it can still run after the client
  // is gone.
  client->sendBytes(std::move(bytes), [unsent = client->unsent, size, done = std::move(done)] {
    unsent->fetch_sub(size);
    if (done) done();
  });
}

}  // namespace mirava
