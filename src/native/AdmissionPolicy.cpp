#include "native/AdmissionPolicy.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

namespace mirava {

namespace {

using Place = AdmissionPolicy::Place;
using Stage = AdmissionPolicy::Stage;

bool handshaking(const Place& place) {
  return !place.usb && (place.stage == Stage::connected || place.stage == Stage::described);
}

}  // namespace

bool AdmissionPolicy::mayAdmit(const std::vector<Place>& open) const {
  std::size_t held = 0;
  for (const auto& place : open) held += place.usb || place.stage == Stage::admitted;
  return held < limits_.iPads;
}

AdmissionPolicy::Choice AdmissionPolicy::connection(const std::vector<Place>& open, double now) const {
  if (!mayAdmit(open)) return {Verdict::refuse};
  std::vector<const Place*> waiting;
  for (const auto& place : open) {
    if (handshaking(place)) waiting.push_back(&place);
  }
  if (waiting.size() < limits_.handshakes) return {Verdict::take};
  // A newcomer has made no step: it takes the place of one that made none
  // either, or whose `hello` should have come long ago.
  std::vector<const Place*> candidates;
  for (const auto* place : waiting) {
    if (place->stage == Stage::connected || now - place->steppedAt > limits_.stall) candidates.push_back(place);
  }
  if (candidates.empty()) return {Verdict::refuse};
  const Place* victim = evictionChoice(
      candidates, [](const Place* place) { return place->host; },
      [](const Place* place, const std::string&) { return place->order; });
  return {Verdict::replace, victim->id};
}

AdmissionPolicy::Choice AdmissionPolicy::request(const std::vector<Place>& open, std::uint64_t id,
                                                 double now) const {
  const Place* newcomer = nullptr;
  std::vector<const Place*> requests;
  for (const auto& place : open) {
    if (place.id == id) newcomer = &place;
    if (place.id != id && !place.usb && place.stage == Stage::requesting) requests.push_back(&place);
  }
  if (!newcomer || newcomer->usb || requests.size() < limits_.requests) return {Verdict::take};
  const std::string group = networkGroup(newcomer->host);
  const Place* shown = *std::min_element(requests.begin(), requests.end(),
                                         [](const Place* a, const Place* b) { return a->order < b->order; });
  std::map<std::string, std::size_t> counts;
  for (const auto* place : requests) ++counts[networkGroup(place->host)];

  // Of other groups: the one that gave way most lately, then the group
  // holding the most, then the oldest.
  const Place* other = nullptr;
  std::tuple<std::size_t, std::size_t, std::uint64_t> best{};
  for (const auto* place : requests) {
    const std::string placeGroup = networkGroup(place->host);
    if (place == shown || placeGroup == group) continue;
    std::tuple<std::size_t, std::size_t, std::uint64_t> key{penalty(place->host, now), counts[placeGroup],
                                                            ~place->order};
    if (!other || key > best) {
      other = place;
      best = key;
    }
  }
  if (other && std::get<0>(best) >= penalty(newcomer->host, now)) return {Verdict::replace, other->id};

  const Place* own = nullptr;
  for (const auto* place : requests) {
    if (networkGroup(place->host) == group && (!own || place->order < own->order)) own = place;
  }
  if (own) return {Verdict::replace, own->id};
  return {Verdict::refuse};
}

std::ostream& operator<<(std::ostream& out, const AdmissionPolicy::Choice& choice) {
  switch (choice.verdict) {
    case AdmissionPolicy::Verdict::take:
      return out << "take";
    case AdmissionPolicy::Verdict::replace:
      return out << "replace " << choice.victim;
    case AdmissionPolicy::Verdict::refuse:
      return out << "refuse";
  }
  return out;
}

}  // namespace mirava
