// The admission rules' choices, as tables of open connections: who takes a
// place, who gives way, who is refused.

#include "native/AdmissionPolicy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace mirava {
namespace {

using Place = AdmissionPolicy::Place;
using Stage = AdmissionPolicy::Stage;
using Choice = AdmissionPolicy::Choice;
using Verdict = AdmissionPolicy::Verdict;

constexpr double now = 100.0;

// Places numbered from 1 in order; `order` is the id, so lower ids stepped earlier.
std::vector<Place> places(std::vector<std::tuple<std::string, Stage, double>> list) {
  std::vector<Place> open;
  std::uint64_t id = 0;
  for (auto& [host, stage, steppedAt] : list) {
    ++id;
    open.push_back({id, host, host.empty(), stage, steppedAt, id});
  }
  return open;
}

std::vector<std::tuple<std::string, Stage, double>> repeat(std::size_t count, const std::string& host, Stage stage,
                                                            double steppedAt = now) {
  return std::vector<std::tuple<std::string, Stage, double>>(count, {host, stage, steppedAt});
}

template <class T>
std::vector<T> join(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AdmissionPolicy, NewConnectionsTakeAHandshakePlaceFromOneThatMadeNoStep) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, Stage, double>> open;
    Choice expected;
  };
  const Case cases[] = {
      {"a free place", repeat(15, "10.0.2.1", Stage::connected), {Verdict::take}},
      {"requests and admitted iPads hold places of their own",
       join(join(repeat(15, "10.0.2.1", Stage::connected), repeat(3, "10.0.0.1", Stage::admitted)),
            repeat(4, "10.0.2.2", Stage::requesting)),
       {Verdict::take}},
      {"every iPad place held by an admitted iPad or a tunnel",
       join(repeat(3, "10.0.0.1", Stage::admitted), repeat(1, "", Stage::connected)),
       {Verdict::refuse}},
      {"the oldest of the group holding the most",
       join(repeat(4, "10.0.2.1", Stage::connected), repeat(12, "10.0.2.2", Stage::connected)),
       {Verdict::replace, 5}},
      {"a described one never gives way to a newcomer, older and busier as it may be",
       join(repeat(15, "10.0.2.1", Stage::described), repeat(1, "10.0.2.2", Stage::connected)),
       {Verdict::replace, 16}},
      {"the iPad described a moment ago outlasts its own address's flood",
       join(repeat(15, "10.0.0.1", Stage::connected), repeat(1, "10.0.0.1", Stage::described, now - 0.01)),
       {Verdict::replace, 1}},
      {"every one described: the newcomer is refused", repeat(16, "10.0.2.1", Stage::described),
       {Verdict::refuse}},
      {"a description whose hello never came stops protecting",
       join(repeat(15, "10.0.2.1", Stage::described), repeat(1, "10.0.2.2", Stage::described, now - 2.5)),
       {Verdict::replace, 16}},
  };
  AdmissionPolicy policy;
  for (const auto& c : cases) EXPECT_EQ(policy.connection(places(c.open), now), c.expected) << c.name;
}

TEST(AdmissionPolicy, ARequestShownStaysUnlessItsOwnGroupRenewsIt) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, Stage, double>> open;  // the newcomer is the last, described
    std::map<std::string, int> gaveWay;                        // times each host's requests gave way lately
    Choice expected;
  };
  auto requests = [](std::vector<std::string> hosts) {
    std::vector<std::tuple<std::string, Stage, double>> list;
    for (auto& host : hosts) list.emplace_back(host, Stage::requesting, now);
    return list;
  };
  auto newcomer = [](const std::string& host) { return repeat(1, host, Stage::described); };
  const Case cases[] = {
      {"a free place", join(requests({"10.0.2.1", "10.0.2.2", "10.0.2.3"}), newcomer("10.0.1.6")), {}, {Verdict::take}},
      {"the oldest of another group gives way, never the one shown",
       join(requests({"10.0.2.9", "10.0.2.1", "10.0.2.2", "10.0.2.3"}), newcomer("10.0.1.6")),
       {},
       {Verdict::replace, 2}},
      {"the group that gave way most lately goes first",
       join(requests({"10.0.2.9", "10.0.2.1", "10.0.2.2", "10.0.2.3"}), newcomer("10.0.1.6")),
       {{"10.0.2.2", 3}, {"10.0.2.3", 1}},
       {Verdict::replace, 3}},
      {"a newcomer whose group gave way more than any other is refused",
       join(requests({"10.0.2.9", "10.0.1.6", "10.0.2.2", "10.0.2.3"}), newcomer("10.0.2.4")),
       {{"10.0.2.4", 5}, {"10.0.1.6", 4}},
       {Verdict::refuse}},
      {"its own group's oldest gives way when no other may",
       join(requests({"10.0.2.9", "10.0.2.4", "10.0.2.2", "10.0.2.4"}), newcomer("10.0.2.4")),
       {{"10.0.2.4", 5}},
       {Verdict::replace, 2}},
      {"the request shown gives way only to its own group",
       join(requests({"10.0.2.9", "10.0.2.4", "10.0.2.4", "10.0.2.4"}), newcomer("10.0.2.9")),
       {{"10.0.2.9", 9}},
       {Verdict::replace, 1}},
      {"a flood of many addresses never replaces the one shown",
       join(requests({"10.0.2.9", "10.0.2.1", "10.0.2.2", "10.0.2.3"}), newcomer("10.0.2.10")),
       {{"10.0.2.1", 1}, {"10.0.2.2", 1}, {"10.0.2.3", 1}, {"10.0.2.10", 2}},
       {Verdict::refuse}},
  };
  for (const auto& c : cases) {
    AdmissionPolicy policy;
    for (const auto& [host, times] : c.gaveWay) {
      for (int i = 0; i < times; ++i) policy.gaveWay(host, now - 1);
    }
    auto open = places(c.open);
    EXPECT_EQ(policy.request(open, open.back().id, now), c.expected) << c.name;
  }
}

TEST(AdmissionPolicy, AnIPadIsAdmittedWhileFewerThanFourAreAndTunnelsCount) {
  AdmissionPolicy policy;
  EXPECT_TRUE(policy.mayAdmit(places(join(repeat(3, "10.0.0.1", Stage::admitted), repeat(16, "10.0.2.1", Stage::connected)))));
  EXPECT_FALSE(policy.mayAdmit(places(join(repeat(3, "10.0.0.1", Stage::admitted), repeat(1, "", Stage::requesting)))));
}

}  // namespace
}  // namespace mirava
