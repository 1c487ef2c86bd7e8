#pragma once
// Which open connection a new one takes the place of when a server is full:
// of the candidates (connections that have not yet said what they want), the
// oldest from the remote address holding the most of them, so one address
// cannot hold every place. Ties between addresses go to the oldest candidate.
// Pure; each server calls it on its own queue.

#include <map>
#include <string>
#include <vector>

namespace mirava {

// `host(item)` is the remote address text, `age(item)` a number that grows
// with acceptance (smaller: older). Nothing when there is no candidate.
template <class Item, class Host, class Age>
Item evictionChoice(const std::vector<Item>& candidates, Host host, Age age) {
  struct Group {
    std::size_t count = 0;
    const Item* oldest = nullptr;
  };
  std::map<std::string, Group> groups;
  for (const auto& item : candidates) {
    auto& group = groups[host(item)];
    ++group.count;
    if (!group.oldest || age(item) < age(*group.oldest)) group.oldest = &item;
  }
  const Group* chosen = nullptr;
  for (const auto& [address, group] : groups) {
    if (!chosen || group.count > chosen->count ||
        (group.count == chosen->count && age(*group.oldest) < age(*chosen->oldest))) {
      chosen = &group;
    }
  }
  return chosen ? *chosen->oldest : Item{};
}

}  // namespace mirava
