#include "native/AdmissionPolicy.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

namespace mirava {

namespace {

using Place = AdmissionPolicy::Place;
using Stage = AdmissionPolicy::Stage;
using Choice = AdmissionPolicy::Choice;
using Verdict = AdmissionPolicy::Verdict;
using Places = std::vector<const Place*>;

// What every case of a choice looks at, worked out once.
struct Situation {
  const AdmissionPolicy& policy;
  const AdmissionPolicy::Limits& limits;
  double now;
  const Place* newcomer = nullptr;  // none at accept
  Places handshakes;                // handshake places, the newcomer's excluded
  Places looks;                     // look places, the newcomer's excluded
  Places requests;                  // request places, the newcomer's excluded
  Places admitted;                  // admitted iPads and tunnels
  std::size_t iPads = 0;
};

struct Case {
  const char* name;
  std::optional<Choice> (*rule)(const Situation&);
};

template <std::size_t N>
Choice decide(const Case (&cases)[N], const Situation& situation) {
  for (const auto& c : cases) {
    if (auto choice = c.rule(situation)) {
      choice->reason = c.name;
      return *choice;
    }
  }
  return {Verdict::refuse, 0, "no case"};
}

Situation situation(const AdmissionPolicy& policy, const std::vector<Place>& open, const Place* newcomer,
                    double now) {
  Situation s{policy, policy.limits(), now, newcomer, {}, {}, {}, {}, 0};
  for (const auto& place : open) {
    if (place.usb || place.stage == Stage::admitted) s.admitted.push_back(&place);
    if (&place == newcomer || place.usb) continue;
    switch (place.stage) {
      case Stage::connected:
      case Stage::described:
        (place.look ? s.looks : s.handshakes).push_back(&place);
        break;
      case Stage::requesting:
        s.requests.push_back(&place);
        break;
      case Stage::admitted:
        break;
    }
  }
  s.iPads = s.admitted.size();
  return s;
}

bool stalled(const Place& place, double now, double stall) {
  return place.stage == Stage::described && now - place.steppedAt > stall;
}

// A remembered iPad between its `device` and its `hello`: nobody takes its place.
bool protectedPlace(const Place& place, double now, double stall) {
  return place.stage == Stage::described && !place.remembered.empty() && !stalled(place, now, stall);
}

// How often a source gave way, as it counts in choosing who goes first: one
// push-out is forgiven, so that an honest iPad pushed out once is not the
// next to go.
std::size_t forgiven(std::size_t count) { return count > 0 ? count - 1 : 0; }

// Who of a group gives way first: one that made no step (first of the
// prefix, then the address, whose connections gave way before a step more
// than once lately, most often first), then one whose step stalled, then
// any; the oldest among them. As a key, the largest gives way first: counts
// as they are, kind and order negated.
using Rank = std::tuple<int, std::size_t, std::size_t, std::size_t, std::uint64_t>;
Rank rank(const Situation& s, const Place& place) {
  if (place.stage == Stage::connected) {
    const auto penalty = s.policy.penaltyBeforeAStep(place.host, s.now);
    return {0, forgiven(penalty.block), forgiven(penalty.prefix), forgiven(penalty.address), ~place.order};
  }
  return {stalled(place, s.now, s.limits.stall) ? -1 : -2, 0, 0, 0, ~place.order};
}

// How many of `pool` are of `group` as `of` names groups.
std::size_t countOf(const Places& pool, const std::string& group, std::string (*of)(const std::string&) = networkPrefix) {
  return static_cast<std::size_t>(
      std::count_if(pool.begin(), pool.end(), [&](const Place* place) { return of(place->host) == group; }));
}

// Whether the victim's sources hold more than their share of `pool` against
// the newcomer's, more than one place above them: of two blocks, the
// victim's block; within one block, the victim's prefix.
bool aboveShare(const Places& pool, const Place& victim, const Place& newcomer) {
  const auto theirBlock = networkBlock(victim.host);
  const auto ourBlock = networkBlock(newcomer.host);
  if (theirBlock != ourBlock) return countOf(pool, theirBlock, networkBlock) > countOf(pool, ourBlock, networkBlock) + 1;
  return countOf(pool, networkPrefix(victim.host)) > countOf(pool, networkPrefix(newcomer.host)) + 1;
}

// Of the candidates, one of the block holding the most of `pool`, within it
// of the prefix, then the address, holding the most, then the first by
// rank. Fair queueing across sources: a source that holds more gives way
// before one that holds less.
const Place* fairVictim(const Situation& s, const Places& pool, const Places& candidates) {
  std::map<std::string, std::size_t> blocks;
  std::map<std::string, std::size_t> prefixes;
  std::map<std::string, std::size_t> addresses;
  for (const auto* place : pool) {
    ++blocks[networkBlock(place->host)];
    ++prefixes[networkPrefix(place->host)];
    ++addresses[networkGroup(place->host)];
  }
  const Place* victim = nullptr;
  std::tuple<std::size_t, std::size_t, std::size_t, Rank> best{};
  for (const auto* place : candidates) {
    // Larger counts first, then the first by rank: one "largest wins" key.
    std::tuple<std::size_t, std::size_t, std::size_t, Rank> key{
        blocks[networkBlock(place->host)], prefixes[networkPrefix(place->host)], addresses[networkGroup(place->host)],
        rank(s, *place)};
    if (!victim || key > best) {
      victim = place;
      best = key;
    }
  }
  return victim;
}

Places where(const Places& pool, auto keep) {
  Places kept;
  for (const auto* place : pool) {
    if (keep(*place)) kept.push_back(place);
  }
  return kept;
}

std::optional<Choice> replace(const Place* victim) {
  if (!victim) return std::nullopt;
  return Choice{Verdict::replace, victim->id};
}

// ---------------------------------------------------------------------------
// A new connection

const Case connectionCases[] = {
    // Only a look, then: who it is shows in its `device`, and an iPad
    // whose own stale connection holds a place may take it over.
    {"every iPad place is held: a free look",
     [](const Situation& s) -> std::optional<Choice> {
       if (s.iPads < s.limits.iPads || s.looks.size() >= s.limits.looks) return std::nullopt;
       return Choice{Verdict::look};
     }},
    {"every iPad place is held: a look of the prefix holding the most",
     [](const Situation& s) -> std::optional<Choice> {
       if (s.iPads < s.limits.iPads) return std::nullopt;
       if (auto choice = replace(fairVictim(s, s.looks, s.looks))) return choice;
       return Choice{Verdict::refuse};
     }},
    {"a handshake place is free",
     [](const Situation& s) -> std::optional<Choice> {
       if (s.handshakes.size() >= s.limits.handshakes) return std::nullopt;
       return Choice{Verdict::take};
     }},
    {"a handshake place held by one that made no step, or whose step stalled",
     [](const Situation& s) {
       auto candidates = where(s.handshakes, [&](const Place& place) {
         return place.stage == Stage::connected || stalled(place, s.now, s.limits.stall);
       });
       return replace(fairVictim(s, s.handshakes, candidates));
     }},
    {"a look place is free",
     [](const Situation& s) -> std::optional<Choice> {
       if (s.looks.size() >= s.limits.looks) return std::nullopt;
       return Choice{Verdict::look};
     }},
    {"a look of the prefix holding the most",
     [](const Situation& s) { return replace(fairVictim(s, s.looks, s.looks)); }},
};

// ---------------------------------------------------------------------------
// A first description

// Places a described newcomer may take: any that is not a remembered iPad mid-handshake.
Places unprotected(const Situation& s) {
  return where(s.handshakes, [&](const Place& place) { return !protectedPlace(place, s.now, s.limits.stall); });
}

// How near a place is to the address from which the remembered device it
// names last presented its credential: that address, its prefix, elsewhere.
int nearness(const Place& place) {
  if (place.credentialHost.empty()) return 0;
  if (networkGroup(place.host) == networkGroup(place.credentialHost)) return 2;
  return networkPrefix(place.host) == networkPrefix(place.credentialHost) ? 1 : 0;
}

const Case describedCases[] = {
    {"every iPad place is held by another iPad",
     [](const Situation& s) -> std::optional<Choice> {
       if (!s.newcomer->look || s.iPads < s.limits.iPads) return std::nullopt;
       for (const auto* place : s.admitted) {
         if (!s.newcomer->remembered.empty() && place->remembered == s.newcomer->remembered) return std::nullopt;
       }
       return Choice{Verdict::refuse};
     }},
    // The id crosses the network in the clear, so anyone may name it; the
    // credential's address may not be had as easily. Where the iPad has
    // moved, the one that reconnects is the one alive: its old connection
    // may be half open.
    {"another connection names the same remembered iPad: the one nearer its credential's address, else the newest, "
     "holds the one place",
     [](const Situation& s) -> std::optional<Choice> {
       if (s.newcomer->remembered.empty()) return std::nullopt;
       for (const Places* pool : {&s.handshakes, &s.looks, &s.requests}) {
         for (const auto* place : *pool) {
           if (place->remembered != s.newcomer->remembered) continue;
           if (nearness(*place) > nearness(*s.newcomer) && !stalled(*place, s.now, s.limits.stall)) {
             return Choice{Verdict::refuse};
           }
           return Choice{Verdict::replace, place->id};
         }
       }
       return std::nullopt;
     }},
    {"it holds a handshake place",
     [](const Situation& s) -> std::optional<Choice> {
       if (s.newcomer->look) return std::nullopt;
       return Choice{Verdict::take};
     }},
    {"a handshake place is free",
     [](const Situation& s) -> std::optional<Choice> {
       if (s.handshakes.size() >= s.limits.handshakes) return std::nullopt;
       return Choice{Verdict::take};
     }},
    {"a remembered iPad: one that is not gives way",
     [](const Situation& s) -> std::optional<Choice> {
       if (s.newcomer->remembered.empty()) return std::nullopt;
       return replace(fairVictim(s, s.handshakes, unprotected(s)));
     }},
    {"a block or prefix holding more than its share gives way",
     [](const Situation& s) -> std::optional<Choice> {
       const auto* victim = fairVictim(s, s.handshakes, unprotected(s));
       if (!victim || !aboveShare(s.handshakes, *victim, *s.newcomer)) return std::nullopt;
       return Choice{Verdict::replace, victim->id};
     }},
    {"one that made no step, or whose step stalled, gives way",
     [](const Situation& s) {
       auto candidates = where(s.handshakes, [&](const Place& place) {
         return place.stage == Stage::connected || stalled(place, s.now, s.limits.stall);
       });
       return replace(fairVictim(s, s.handshakes, candidates));
     }},
    {"every place of a connection describing itself is taken",
     [](const Situation&) -> std::optional<Choice> { return Choice{Verdict::refuse}; }},
};

// ---------------------------------------------------------------------------
// An approval request

const Place* shown(const Situation& s) {
  if (s.requests.empty()) return nullptr;
  return *std::min_element(s.requests.begin(), s.requests.end(),
                           [](const Place* a, const Place* b) { return a->order < b->order; });
}

// Every request but the one the window shows.
Places waiting(const Situation& s) {
  const Place* first = shown(s);
  return where(s.requests, [&](const Place& place) { return &place != first; });
}

const Case requestCases[] = {
    {"a request place is free",
     [](const Situation& s) -> std::optional<Choice> {
       if (s.newcomer->usb || s.requests.size() < s.limits.requests) return Choice{Verdict::take};
       return std::nullopt;
     }},
    {"a block or prefix holding more than its share gives way",
     [](const Situation& s) -> std::optional<Choice> {
       const auto* victim = fairVictim(s, s.requests, waiting(s));
       if (!victim || !aboveShare(s.requests, *victim, *s.newcomer)) return std::nullopt;
       return Choice{Verdict::replace, victim->id};
     }},
    {"the newcomer's own address renews its request, the one shown included",
     [](const Situation& s) {
       const auto address = networkGroup(s.newcomer->host);
       auto own = where(s.requests, [&](const Place& place) { return networkGroup(place.host) == address; });
       return replace(fairVictim(s, s.requests, own));
     }},
    {"within its own prefix, an address holding more than its share gives way",
     [](const Situation& s) -> std::optional<Choice> {
       const auto prefix = networkPrefix(s.newcomer->host);
       auto own = where(s.requests, [&](const Place& place) { return networkPrefix(place.host) == prefix; });
       auto candidates = where(waiting(s), [&](const Place& place) { return networkPrefix(place.host) == prefix; });
       const auto* victim = fairVictim(s, own, candidates);
       if (!victim) return std::nullopt;
       auto theirs = countOf(own, networkGroup(victim->host), networkGroup);
       auto ours = countOf(own, networkGroup(s.newcomer->host), networkGroup);
       if (theirs <= ours + 1) return std::nullopt;
       return Choice{Verdict::replace, victim->id};
     }},
    {"one that gave way as often lately gives way again",
     [](const Situation& s) -> std::optional<Choice> {
       // Who goes first forgives one push-out; whether the newcomer may
       // push anyone out at all does not.
       const Place* victim = nullptr;
       std::tuple<std::size_t, std::size_t, std::size_t, std::uint64_t> best{};
       for (const auto* place : waiting(s)) {
         auto penalty = s.policy.penalty(place->host, s.now);
         std::tuple<std::size_t, std::size_t, std::size_t, std::uint64_t> key{
             forgiven(penalty.block), forgiven(penalty.prefix), forgiven(penalty.address), ~place->order};
         if (!victim || key > best) {
           victim = place;
           best = key;
         }
       }
       if (!victim || s.policy.penalty(victim->host, s.now) < s.policy.penalty(s.newcomer->host, s.now)) {
         return std::nullopt;
       }
       return Choice{Verdict::replace, victim->id};
     }},
};

const Place* find(const std::vector<Place>& open, std::uint64_t id) {
  for (const auto& place : open) {
    if (place.id == id) return &place;
  }
  return nullptr;
}

}  // namespace

bool AdmissionPolicy::mayAdmit(const std::vector<Place>& open) const {
  std::size_t held = 0;
  for (const auto& place : open) held += place.usb || place.stage == Stage::admitted;
  return held < limits_.iPads;
}

Choice AdmissionPolicy::connection(const std::vector<Place>& open, double now) const {
  return decide(connectionCases, situation(*this, open, nullptr, now));
}

Choice AdmissionPolicy::described(const std::vector<Place>& open, std::uint64_t id, double now) const {
  const Place* newcomer = find(open, id);
  if (!newcomer || newcomer->usb) return {Verdict::take, 0, "a cable"};
  return decide(describedCases, situation(*this, open, newcomer, now));
}

Choice AdmissionPolicy::request(const std::vector<Place>& open, std::uint64_t id, double now) const {
  const Place* newcomer = find(open, id);
  if (!newcomer) return {Verdict::take, 0, "unknown"};
  return decide(requestCases, situation(*this, open, newcomer, now));
}

std::ostream& operator<<(std::ostream& out, const AdmissionPolicy::Choice& choice) {
  switch (choice.verdict) {
    case AdmissionPolicy::Verdict::take:
      out << "take";
      break;
    case AdmissionPolicy::Verdict::look:
      out << "look";
      break;
    case AdmissionPolicy::Verdict::replace:
      out << "replace " << choice.victim;
      break;
    case AdmissionPolicy::Verdict::refuse:
      out << "refuse";
      break;
  }
  return out << " (" << choice.reason << ")";
}

}  // namespace mirava
