// The admission rules driven as the server drives them: accepts, cable
// tunnels, first descriptions (of remembered and unknown iPads), approval
// requests, admissions, closes and the passing of time, from addresses of a
// few IPv4 /24s and IPv6 /64s, each choice carried out on a model of the open
// connections. Aborts when a choice breaks a rule: a bound exceeded, a
// remembered iPad mid-handshake pushed out, or refused while its own place
// is not among those held, two places naming one
// remembered iPad, a fair share overrun, the request shown pushed out by
// another address.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "native/AdmissionPolicy.h"

namespace {

using mirava::AdmissionPolicy;
using mirava::networkPrefix;
using Place = AdmissionPolicy::Place;
using Stage = AdmissionPolicy::Stage;
using Verdict = AdmissionPolicy::Verdict;

// Picked by index modulo twelve. The list mixes neighbours in one prefix, an IPv4-mapped IPv6
// address, a link-local one and a string that is no address at all, so the policy's grouping meets
// each form.
const char* const hosts[] = {"10.0.1.1",      "10.0.1.2",         "10.0.2.1",        "10.0.2.77",
                             "10.9.9.9",      "::ffff:10.0.1.3",  "2001:db8:1::1",   "2001:db8:1::2",
                             "2001:db8:1::9", "2001:db8:2::1",    "fe80::1",         "not an address"};
const char* const iPads[] = {"1B4E28BA-2FA1-41D2-883F-0016D3CCA427", "6FA459EA-EE8A-4CA4-894E-DB77E160355E",
                             "9E2B0A5C-3F6D-4B71-8C2E-5A4D3B2C1F0E"};
// Seconds on the model's own clock. Both this and `lookTime` are compared strictly: a described
// place is stalled only once more than 2.0 seconds have passed since its step.
constexpr double stall = 2.0;
constexpr double lookTime = 0.5;

[[noreturn]] void violated(const char* rule) {
  std::fprintf(stderr, "admission rule broken: %s\n", rule);
  std::abort();
}

void check(bool holds, const char* rule) {
  if (!holds) violated(rule);
}

// Plays the server's part: the policy is handed the open list with each question and only answers,
// so every verdict has to be carried out here before the next question is asked.
struct Model {
  AdmissionPolicy policy{AdmissionPolicy::Limits{}};
  // Places are stored by value, so an erase or a push_back can move them. Pointers from `find` and
  // `nth` are stale after either and must be looked up again by id.
  std::vector<Place> open;
  double now = 1000;
  std::uint64_t nextID = 0;
  std::uint64_t nextOrder = 0;

  Place* find(std::uint64_t id) {
    for (auto& place : open) {
      if (place.id == id) return &place;
    }
    return nullptr;
  }
  void erase(std::uint64_t id) {
    std::erase_if(open, [id](const Place& place) { return place.id == id; });
  }
  // The `pick`-th place for which `keep` holds, if any.
  template <class Keep>
  Place* nth(std::uint8_t pick, Keep keep) {
    // The pick wraps around the matches: with three matching places, pick 7 gives index 1. Any
    // input byte therefore reaches some place as long as one matches.
    std::vector<Place*> found;
    for (auto& place : open) {
      if (keep(place)) found.push_back(&place);
    }
    return found.empty() ? nullptr : found[pick % found.size()];
  }
  // Exactly complementary to `stalled` for a described place: at 2.0 seconds it is still
  // protected, just after that it is not.
  bool isProtected(const Place& place) const {
    return place.stage == Stage::described && !place.remembered.empty() && now - place.steppedAt <= stall;
  }
  std::size_t count(bool look, std::initializer_list<Stage> stages) const {
    std::size_t n = 0;
    for (const auto& place : open) {
      if (place.usb || place.look != look) continue;
      for (auto stage : stages) n += place.stage == stage;
    }
    return n;
  }
  // Looks, requests and admitted places do not count towards a prefix's share. `except` leaves out
  // the newcomer being decided on, so both sides of the comparison in `describe` are measured
  // without it.
  std::size_t prefixCount(const std::string& prefix, std::uint64_t except) const {
    std::size_t n = 0;
    for (const auto& place : open) {
      n += !place.usb && !place.look && place.id != except &&
           (place.stage == Stage::connected || place.stage == Stage::described) && networkPrefix(place.host) == prefix;
    }
    return n;
  }

  void bounds() {
    const auto& limits = policy.limits();
    check(count(false, {Stage::connected, Stage::described}) <= limits.handshakes, "handshake places bounded");
    check(count(true, {Stage::connected, Stage::described}) <= limits.looks, "looks bounded");
    check(count(false, {Stage::requesting}) <= limits.requests, "request places bounded");
    // A cable tunnel holds an iPad place from the moment it opens, whatever its stage; a network
    // connection holds one only once admitted.
    std::size_t held = 0;
    for (const auto& place : open) held += place.usb || place.stage == Stage::admitted;
    check(held <= limits.iPads, "iPad places bounded");
    // Taken from an unused policy, so any growth of the memory with the number of addresses seen
    // shows up as a difference.
    static const std::size_t fixed = AdmissionPolicy{}.remembered();
    check(policy.remembered() == fixed, "memory of who gave way fixed");
    for (const char* id : iPads) {
      std::size_t naming = 0;
      for (const auto& place : open) naming += !place.usb && place.stage != Stage::admitted && place.remembered == id;
      check(naming <= 1, "connections naming one remembered iPad hold one place");
    }
  }

  // The policy is asked before the newcomer joins the list, so the list it judges holds only the
  // others.
  void accept(std::uint8_t pick) {
    Place newcomer;
    newcomer.id = ++nextID;
    newcomer.host = hosts[pick % std::size(hosts)];
    newcomer.steppedAt = now;
    newcomer.order = ++nextOrder;
    auto choice = policy.connection(open, now);
    switch (choice.verdict) {
      case Verdict::refuse:
        check(!policy.mayAdmit(open), "a newcomer is refused only while every iPad place is held");
        return;
      case Verdict::replace: {
        const Place* victim = find(choice.victim);
        check(victim && !victim->usb, "a victim is an open network connection");
        check(victim->stage == Stage::connected || stalled(*victim) || victim->look,
              "a newcomer takes only the place of one that made no step or stalled, or a look");
        check(!isProtected(*victim), "a remembered iPad mid-handshake gives way to no newcomer");
        // The newcomer inherits the kind of place it takes. This and the note of the host must
        // come before the erase, which ends the victim's entry.
        newcomer.look = victim->look;
        if (victim->stage == Stage::connected) policy.gaveWayBeforeAStep(victim->host, now);
        erase(choice.victim);
        break;
      }
      case Verdict::look:
        newcomer.look = true;
        break;
      case Verdict::take:
        break;
    }
    open.push_back(newcomer);
  }

  bool stalled(const Place& place) const { return place.stage == Stage::described && now - place.steppedAt > stall; }

  // The low bit of `who` says whether the iPad is remembered and the rest picks which. Operation
  // byte 0x52 is 82, which selects this step, and gives `who` 5: remembered, index 2, the third
  // iPad.
  void describe(std::uint8_t pick, std::uint8_t who) {
    Place* place = nth(pick, [](const Place& p) { return !p.usb && p.stage == Stage::connected; });
    if (!place) return;
    place->stage = Stage::described;
    place->steppedAt = now;
    place->order = ++nextOrder;
    if (who & 1) place->remembered = iPads[(who >> 1) % std::size(iPads)];
    const std::uint64_t id = place->id;
    const std::string remembered = place->remembered;
    // One replacement may free only a look or a request, which is no handshake place for the
    // newcomer, so the policy is asked a second time on the shortened list.
    for (int round = 0; round < 2; ++round) {
      Place* self = find(id);
      auto choice = policy.described(open, id, now);
      if (choice.verdict == Verdict::take || choice.verdict == Verdict::look) {
        self->look = false;
        return;
      }
      if (choice.verdict == Verdict::refuse) {
        bool ownPlaceHeld = false;
        for (const auto& p : open) ownPlaceHeld = ownPlaceHeld || (p.stage == Stage::admitted && p.remembered == remembered);
        check(remembered.empty() || (self->look && !policy.mayAdmit(open) && !ownPlaceHeld),
              "a remembered iPad that describes itself is refused only while other iPads hold every place");
        erase(id);
        return;
      }
      const Place* victim = find(choice.victim);
      check(victim && victim->id != id && !victim->usb && victim->stage != Stage::admitted,
            "a described newcomer takes only a place of one not admitted");
      // The empty test matters: without it two unknown iPads would both have an empty name and
      // count as the same one.
      const bool sameIPad = !remembered.empty() && victim->remembered == remembered;
      check(sameIPad || victim->stage != Stage::requesting, "only the same iPad's request gives way to a description");
      check(sameIPad || !isProtected(*victim), "a remembered iPad mid-handshake gives way only to itself");
      if (!sameIPad && remembered.empty() && victim->stage == Stage::described && !stalled(*victim)) {
        // With three places in the victim's prefix and one other in the newcomer's, 3 > 2 allows
        // the swap; with two in the victim's, 2 > 2 does not. Within one prefix it can never hold.
        check(prefixCount(networkPrefix(victim->host), id) > prefixCount(networkPrefix(self->host), id) + 1,
              "an unknown iPad takes a described one's place only from a prefix above its share");
      }
      const bool handshakePlace = !victim->look && victim->stage != Stage::requesting;
      if (victim->stage == Stage::connected) policy.gaveWayBeforeAStep(victim->host, now);
      erase(choice.victim);
      self = find(id);
      if (handshakePlace) {
        self->look = false;
        return;
      }
    }
    // Reached only when both rounds replaced a place and neither freed a handshake place, which is
    // acceptable only if the newcomer already held one.
    check(!find(id)->look, "a described newcomer leaves its look");
  }

  void request(std::uint8_t pick) {
    Place* place = nth(pick, [](const Place& p) { return !p.usb && !p.look && p.stage == Stage::described; });
    if (!place) return;
    const std::uint64_t id = place->id;
    const std::string host = place->host;
    // The request with the lowest order, that is the oldest, counts as the one shown. The pointer
    // stays usable because nothing is erased until the checks below are done.
    const Place* shown = nullptr;
    for (const auto& p : open) {
      if (!p.usb && p.stage == Stage::requesting && (!shown || p.order < shown->order)) shown = &p;
    }
    auto choice = policy.request(open, id, now);
    if (choice.verdict == Verdict::refuse) {
      policy.gaveWay(host, now);
      erase(id);
      return;
    }
    if (choice.verdict == Verdict::replace) {
      const Place* victim = find(choice.victim);
      check(victim && victim->id != id && victim->stage == Stage::requesting, "a request gives way only to a request");
      check(victim != shown || mirava::networkGroup(victim->host) == mirava::networkGroup(host),
            "the request shown gives way only to its own address");
      policy.gaveWay(victim->host, now);
      erase(choice.victim);
    }
    place = find(id);
    place->stage = Stage::requesting;
    // A fresh order puts the new request behind those already waiting, so it does not displace the
    // one shown.
    place->order = ++nextOrder;
  }

  void admit(std::uint8_t pick) {
    Place* place = nth(pick, [](const Place& p) {
      return !p.usb && !p.look && (p.stage == Stage::described || p.stage == Stage::requesting);
    });
    if (!place) return;
    // The policy is asked about the other places only, so the candidate's own entry cannot weigh
    // on the answer. If it says no, the candidate keeps its stage.
    std::vector<Place> others;
    for (const auto& p : open) {
      if (p.id != place->id) others.push_back(p);
    }
    if (policy.mayAdmit(others)) place->stage = Stage::admitted;
  }

  void tunnel() {
    Place place;
    place.id = ++nextID;
    place.usb = true;
    place.order = ++nextOrder;
    if (policy.mayAdmit(open)) open.push_back(place);
  }

  void close(std::uint8_t pick) {
    if (Place* place = nth(pick, [](const Place&) { return true; })) erase(place->id);
  }

  // Only looks that have not described themselves run out. Called after each advance of the clock,
  // since nothing else makes them expire.
  void endLooks() {
    std::erase_if(open, [&](const Place& p) { return p.look && p.stage == Stage::connected && now - p.steppedAt > lookTime; });
  }
};

}  // namespace

// Input is read as pairs of operation and argument; an odd last byte is ignored. Two of the ten
// operations are accepts, which keeps the list filled.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Model model;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::uint8_t op = data[i];
    const std::uint8_t arg = data[i + 1];
    switch (op % 10) {
      case 0:
      case 1:
        model.accept(arg);
        break;
      case 2:
        model.describe(arg, op >> 4);
        break;
      case 3:
        model.request(arg);
        break;
      case 4:
        model.admit(arg);
        break;
      case 5:
        model.close(arg);
        break;
      case 6:
        // Steps of 0.02 seconds up to 5.1, fine enough to land on either side of both time limits:
        // 25 gives 0.5 and 100 gives 2.0.
        model.now += arg / 50.0;
        model.endLooks();
        break;
      case 7:
        model.tunnel();
        break;
      // The high half of the argument sets the length and the low half the host: 0xF3 makes
      // sixteen accepts from the host at index 3.
      case 8:
        // A burst from one address, as a flood comes.
        for (int k = 0; k < (arg >> 4) + 1; ++k) model.accept(arg & 0x0F);
        break;
      case 9:
        // Long jumps, up to 510 seconds, which leave every handshake in progress stalled once the
        // argument is 2 or more.
        model.now += arg * 2.0;
        model.endLooks();
        break;
    }
    model.bounds();
  }
  return 0;
}
