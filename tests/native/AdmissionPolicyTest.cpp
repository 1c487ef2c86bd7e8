// The admission rules' choices, as tables of open connections: who takes a
// place, who gives way, who is refused.

#include "native/AdmissionPolicy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace mirava {
namespace {

using Place = AdmissionPolicy::Place;
using Stage = AdmissionPolicy::Stage;
using Choice = AdmissionPolicy::Choice;
using Verdict = AdmissionPolicy::Verdict;

// A fixed clock: the times in the tables are offsets from it, so no result depends on the real
// time.
constexpr double now = 100.0;
const std::string padA = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427";
const std::string padB = "6FA459EA-EE8A-4CA4-894E-DB77E160355E";

// One open connection of a table; an empty host is a USB tunnel.
struct P {
  P(std::string host, Stage stage = Stage::connected, double steppedAt = now, bool look = false,
    std::string remembered = {}, std::string credentialHost = {})
      : host(std::move(host)),
        stage(stage),
        steppedAt(steppedAt),
        look(look),
        remembered(std::move(remembered)),
        credentialHost(std::move(credentialHost)) {}
  std::string host;
  Stage stage;
  // Time of its last step. Most rows leave these equal, so that the position in the list decides
  // who is older.
  double steppedAt;
  // A look stands outside the 16 handshake places: with those full, up to four more connections
  // can be held this way until they describe themselves.
  bool look;
  // Id of the remembered iPad this connection has named; empty for an unknown one.
  std::string remembered;
  // Address the remembered iPad's credential belongs to; connections naming the same id are ranked
  // by how near they are to it.
  std::string credentialHost;
};

// Places numbered from 1 in order; `order` is the id, so lower ids stepped earlier.
std::vector<Place> places(const std::vector<P>& list) {
  // An expected Verdict::replace names its place by id, the position in the list counted from 1,
  // so adding or moving an entry of a row shifts the number to expect.
  std::vector<Place> open;
  std::uint64_t id = 0;
  for (const auto& p : list) {
    ++id;
    open.push_back({id, p.host, p.host.empty(), p.stage, p.steppedAt, id, p.look, p.remembered, p.credentialHost});
  }
  return open;
}

std::vector<P> repeat(std::size_t count, const P& p) { return std::vector<P>(count, p); }

// `count` places of consecutive addresses: prefix + first, prefix + (first + 1), ...
std::vector<P> rotation(std::size_t count, const std::string& prefix, Stage stage, int first = 1, bool look = false) {
  std::vector<P> list;
  for (std::size_t i = 0; i < count; ++i) {
    list.emplace_back(prefix + std::to_string(first + static_cast<int>(i)), stage, now, look);
  }
  return list;
}

std::vector<P> join(std::initializer_list<std::vector<P>> parts) {
  std::vector<P> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

constexpr Stage connected = Stage::connected;
constexpr Stage described = Stage::described;
constexpr Stage requesting = Stage::requesting;
constexpr Stage admitted = Stage::admitted;

// The rows pin the defaults: 16 handshake places, 4 looks, and 4 iPad places that admitted iPads
// and tunnels share. A newcomer gets a free handshake place, else that of a connection which has
// not described itself or has stalled, else a look, else the place of an older look. With every
// iPad place held it goes straight to a look. Whoever gives way is the oldest at the address
// holding the most, within the prefix holding the most.
TEST(AdmissionPolicy, ANewConnectionTakesAHandshakePlaceOrALook) {
  struct Case {
    const char* name;
    std::vector<P> open;
    Choice expected;
  };
  const Case cases[] = {
      {"a free place", repeat(15, {"10.0.2.1"}), {Verdict::take}},
      {"requests and admitted iPads hold places of their own",
       join({repeat(15, {"10.0.2.1"}), repeat(3, {"10.0.0.1", admitted}), repeat(4, {"10.0.2.2", requesting})}),
       {Verdict::take}},
      {"every iPad place held by an admitted iPad or a tunnel: only a look, free handshake places as there are",
       join({repeat(3, {"10.0.0.1", admitted}), repeat(1, {""})}),
       {Verdict::look}},
      {"every iPad place and every look held: the oldest look of the prefix holding the most",
       join({repeat(3, {"10.0.0.1", admitted}), repeat(1, {""}), repeat(1, {"10.0.3.1", connected, now, true}),
             rotation(3, "10.0.2.", connected, 50, true)}),
       {Verdict::replace, 6}},
      {"every iPad place held and no look to be had: refused",
       join({repeat(3, {"10.0.0.1", admitted}), repeat(1, {""})}),
       {Verdict::refuse}},
      {"the oldest of the prefix holding the most",
       join({repeat(4, {"10.0.2.1"}), repeat(12, {"10.0.3.1"})}),
       {Verdict::replace, 5}},
      {"addresses of one /24 are one prefix", join({repeat(5, {"10.0.3.1"}), rotation(11, "10.0.2.", connected)}),
       {Verdict::replace, 6}},
      {"addresses of one IPv6 /64 are one prefix",
       join({repeat(6, {"2001:db8:9::1"}), rotation(10, "2001:db8:1:1::", connected)}),
       {Verdict::replace, 7}},
      {"within a prefix, the address holding the most: the iPad's neighbour on its LAN",
       join({repeat(1, {"10.0.2.1"}), repeat(15, {"10.0.2.2"})}),
       {Verdict::replace, 2}},
      {"a described one never gives way to a newcomer, older and busier as it may be",
       join({repeat(15, {"10.0.2.1", described}), repeat(1, {"10.0.3.2"})}),
       {Verdict::replace, 16}},
      {"the iPad described a moment ago outlasts its own address's flood",
       join({repeat(15, {"10.0.0.1"}), repeat(1, {"10.0.0.1", described, now - 0.01})}),
       {Verdict::replace, 1}},
      {"a description whose hello never came stops protecting",
       join({repeat(15, {"10.0.2.1", described}), repeat(1, {"10.0.3.2", described, now - 2.5})}),
       {Verdict::replace, 16}},
      {"every one described: a look", repeat(16, {"10.0.2.1", described}), {Verdict::look}},
      {"every look held: the oldest look of the prefix holding the most",
       join({repeat(16, {"10.0.2.1", described}), repeat(1, {"10.0.3.1", connected, now, true}),
             rotation(3, "10.0.2.", connected, 50, true)}),
       {Verdict::replace, 18}},
      {"every look held by an IPv6 /64: one of them",
       join({repeat(16, {"2001:db8:1::1", described}), rotation(4, "2001:db8:1::", connected, 20, true)}),
       {Verdict::replace, 17}},
  };
  AdmissionPolicy policy;
  // The same rules without looks, for the one row that expects a refusal; the default policy
  // answers that table with a look, as the third row shows.
  AdmissionPolicy noLooks({.looks = 0});
  for (const auto& c : cases) {
    // The row's name picks the policy: one containing "no look" runs without looks, so renaming a
    // row can change its result.
    auto& chooser = std::string(c.name).find("no look") != std::string::npos ? noLooks : policy;
    EXPECT_EQ(chooser.connection(places(c.open), now), c.expected) << c.name;
  }
}

// Silent connections renewed as fast as they go leave each only moments:
// among places that made no step, those of the prefix, then the address,
// whose connections gave way before a step most often lately go first (one
// push-out forgiven), so that an iPad's young connection outlasts them until
// its `device` comes.
TEST(AdmissionPolicy, AmongPlacesThatMadeNoStepSourcesThatGaveWayLatelyGoFirst) {
  struct Case {
    const char* name;
    std::vector<P> open;
    std::map<std::string, int> gaveWay;  // times each host's connections gave way before a step
    double at;                           // when they last did
    Choice expected;
  };
  // Places that did describe themselves, but 2.5 seconds ago, long enough to lose their
  // protection.
  const auto stalledRotation = [](std::size_t count, const std::string& prefix, int first) {
    auto list = rotation(count, prefix, described, first);
    for (auto& p : list) p.steppedAt = now - 2.5;
    return list;
  };
  const auto ownSlash24 = join({repeat(1, {"10.0.1.1"}), rotation(15, "10.0.1.", connected, 10)});
  const auto twoSlash24s = join({rotation(8, "10.0.1.", connected), rotation(8, "10.0.2.", connected)});
  const Case cases[] = {
      {"no source gave way: the oldest, the iPad's own", ownSlash24, {}, now - 1, {Verdict::replace, 1}},
      {"in the iPad's own /24, the address that gave way most goes first, younger as it is",
       ownSlash24,
       {{"10.0.1.10", 2}, {"10.0.1.12", 3}, {"10.0.1.1", 1}},
       now - 1,
       {Verdict::replace, 4}},
      {"one push-out is forgiven: the oldest still goes first",
       ownSlash24,
       {{"10.0.1.12", 1}},
       now - 1,
       {Verdict::replace, 1}},
      {"the prefix that gave way goes first, younger as its places are",
       twoSlash24s,
       {{"10.0.2.77", 2}},
       now - 1,
       {Verdict::replace, 9}},
      {"the prefix counts before the address",
       twoSlash24s,
       {{"10.0.1.3", 2}, {"10.0.2.90", 3}},
       now - 1,
       {Verdict::replace, 9}},
      {"an address holding more places still goes first",
       join({repeat(2, {"10.0.1.1"}), rotation(14, "10.0.1.", connected, 10)}),
       {{"10.0.1.10", 5}},
       now - 1,
       {Verdict::replace, 1}},
      {"a source quiet for more than a minute is forgotten",
       ownSlash24,
       {{"10.0.1.12", 3}},
       now - 61,
       {Verdict::replace, 1}},
      {"one that made no step still goes before one whose step stalled",
       join({stalledRotation(15, "10.0.1.", 10), repeat(1, {"10.0.1.1"})}),
       {{"10.0.1.10", 5}},
       now - 1,
       {Verdict::replace, 16}},
  };
  for (const auto& c : cases) {
    // A fresh policy per row, since the counts reported to it would otherwise carry over to the
    // next.
    AdmissionPolicy policy;
    for (const auto& [host, times] : c.gaveWay) {
      // The history is reported first, dated c.at, and the choice is made at now, so c.at sets the
      // age of the counts: 1 second, or 61 to have them forgotten.
      for (int i = 0; i < times; ++i) policy.gaveWayBeforeAStep(host, c.at);
    }
    EXPECT_EQ(policy.connection(places(c.open), now), c.expected) << c.name;
  }
}

// The last place of each table has just described itself.
TEST(AdmissionPolicy, ADescribedRememberedIPadTakesAPlaceFromASquatter) {
  struct Case {
    const char* name;
    std::vector<P> open;
    Choice expected;
  };
  // A look that names padA. Behind 16 handshake places its id is 17, so an expected id of 1 to 16
  // is one of those it competes with.
  const P rememberedLook{"10.0.1.1", described, now, true, padA};
  const P unknownLook{"10.0.9.1", described, now, true, ""};
  const Case cases[] = {
      {"it holds a handshake place already",
       join({repeat(15, {"10.0.2.1", described}), repeat(1, {"10.0.9.1", described})}),
       {Verdict::take}},
      {"a free handshake place", join({repeat(10, {"10.0.2.1", described}), repeat(1, unknownLook)}),
       {Verdict::take}},
      {"remembered: the oldest squatter of the busiest prefix gives way, described as it is",
       join({rotation(16, "10.0.2.", described), repeat(1, rememberedLook)}),
       {Verdict::replace, 1}},
      {"remembered, from an IPv6 address: squatters of one /64 give way",
       join({rotation(16, "2001:db8:1:1::", described),
             repeat(1, {"2001:db8:5::1", described, now, true, padA})}),
       {Verdict::replace, 1}},
      {"remembered: another remembered iPad mid-handshake keeps its place",
       join({repeat(1, {"10.0.2.1", described, now, false, padB}), rotation(15, "10.0.3.", described),
             repeat(1, rememberedLook)}),
       {Verdict::replace, 2}},
      {"remembered: one whose hello never came is a squatter too",
       join({repeat(1, {"10.0.2.1", described, now - 2.5, false, padB}),
             repeat(15, {"10.0.3.1", described, now, false, padB}), repeat(1, rememberedLook)}),
       {Verdict::replace, 1}},
      {"remembered: every place held by a remembered iPad mid-handshake",
       join({repeat(16, {"10.0.2.1", described, now, false, padB}), repeat(1, rememberedLook)}),
       {Verdict::refuse}},
      {"the same remembered iPad's older connection gives way",
       join({repeat(3, {"10.0.2.1", described}), repeat(1, {"10.0.1.1", described, now, false, padA}),
             repeat(1, {"10.0.1.1", described, now, false, padA})}),
       {Verdict::replace, 4}},
      {"the same remembered iPad's older request gives way",
       join({repeat(1, {"10.0.1.1", requesting, now, false, padA}), repeat(1, rememberedLook)}),
       {Verdict::replace, 1}},
      {"its id from elsewhere than its credential's address: the handshake from there stays",
       join({repeat(1, {"10.0.1.1", described, now, false, padA, "10.0.1.1"}),
             repeat(1, {"10.0.2.9", described, now, true, padA, "10.0.1.1"})}),
       {Verdict::refuse}},
      {"its id from another address of the credential's prefix: the handshake from the address stays",
       join({repeat(1, {"10.0.1.1", described, now, false, padA, "10.0.1.1"}),
             repeat(1, {"10.0.1.9", described, now, true, padA, "10.0.1.1"})}),
       {Verdict::refuse}},
      {"its id from the credential's prefix: a handshake from elsewhere gives way",
       join({repeat(1, {"10.0.2.9", described, now, false, padA, "10.0.1.1"}),
             repeat(1, {"10.0.1.9", described, now, true, padA, "10.0.1.1"})}),
       {Verdict::replace, 1}},
      {"its id from elsewhere: the handshake from the credential's address whose hello never came gives way",
       join({repeat(1, {"10.0.1.1", described, now - 2.5, false, padA, "10.0.1.1"}),
             repeat(1, {"10.0.2.9", described, now, true, padA, "10.0.1.1"})}),
       {Verdict::replace, 1}},
      {"the iPad moved: neither at its credential's address, the newest holds the one place",
       join({repeat(1, {"10.0.3.3", described, now, false, padA, "10.0.1.1"}),
             repeat(1, {"10.0.2.9", described, now, true, padA, "10.0.1.1"})}),
       {Verdict::replace, 1}},
      {"every iPad place held: a look naming one of the admitted iPads goes on",
       join({repeat(1, {"10.0.1.1", admitted, now, false, padA}), repeat(2, {"10.0.0.2", admitted}), repeat(1, {""}),
             repeat(1, rememberedLook)}),
       {Verdict::take}},
      {"every iPad place held: a look naming another remembered iPad is refused",
       join({repeat(1, {"10.0.1.1", admitted, now, false, padB}), repeat(2, {"10.0.0.2", admitted}), repeat(1, {""}),
             repeat(1, rememberedLook)}),
       {Verdict::refuse}},
      {"every iPad place held: a look naming an unknown iPad is refused",
       join({repeat(3, {"10.0.0.2", admitted}), repeat(1, {""}), repeat(1, unknownLook)}),
       {Verdict::refuse}},
      {"unknown: a prefix holding more than its share gives way",
       join({rotation(16, "10.0.2.", described), repeat(1, unknownLook)}),
       {Verdict::replace, 1}},
      {"unknown: a /64 holding more than its share gives way",
       join({rotation(16, "2001:db8:1:1::", described), repeat(1, {"2001:db8:2::1", described, now, true})}),
       {Verdict::replace, 1}},
      {"unknown, from the squatters' own prefix: refused",
       join({rotation(16, "10.0.2.", described), repeat(1, {"10.0.2.200", described, now, true})}),
       {Verdict::refuse}},
      {"unknown, every prefix holding its share: refused",
       [&] {
         std::vector<P> list;
         for (int i = 1; i <= 16; ++i) list.push_back({"10.0." + std::to_string(i) + ".1", described});
         list.push_back({"10.0.99.1", described, now, true});
         return list;
       }(),
       {Verdict::refuse}},
      {"unknown: one whose hello never came gives way",
       join({repeat(15, {"10.0.2.1", described}), repeat(1, {"10.0.3.1", described, now - 2.5}),
             repeat(1, {"10.0.2.1", described, now, true})}),
       {Verdict::replace, 16}},
  };
  AdmissionPolicy policy;
  for (const auto& c : cases) {
    auto open = places(c.open);
    // The connection being decided is already in the list, so its id is passed to tell it apart
    // from those it competes with.
    EXPECT_EQ(policy.described(open, open.back().id, now), c.expected) << c.name;
  }
}

// Four requests can wait. The first is the one shown and gives way only to a new request from its
// own address. Otherwise the newcomer replaces one waiting from its own prefix if there is one,
// else one of the prefix holding the most, then of the prefix that gave way repeatedly, then the
// oldest. A newcomer that gave way more often than those it competes with is refused, so asking
// again and again wins no place.
TEST(AdmissionPolicy, RequestsAreSharedAcrossPrefixesAndTheOneShownStays) {
  struct Case {
    const char* name;
    std::vector<std::string> requests;  // the first is the oldest: the one shown
    std::string newcomer;
    std::map<std::string, int> gaveWay;  // times each host's requests gave way lately
    Choice expected;
  };
  const Case cases[] = {
      {"a free place", {"10.0.2.1", "10.0.2.2", "10.0.2.3"}, "10.0.1.6", {}, {Verdict::take}},
      {"a /24 holding every place: its oldest but the one shown",
       {"10.0.2.9", "10.0.2.1", "10.0.2.2", "10.0.2.3"},
       "10.0.1.6",
       {},
       {Verdict::replace, 2}},
      {"an IPv6 /64 holding every place", {"2001:db8:1::a", "2001:db8:1::b", "2001:db8:1::c", "2001:db8:1::d"},
       "10.0.1.6", {}, {Verdict::replace, 2}},
      {"a rotation inside the newcomer's own /24 renews its own",
       {"10.0.9.9", "10.0.2.1", "10.0.2.2", "10.0.2.3"},
       "10.0.2.4",
       {},
       {Verdict::replace, 2}},
      {"its own address renews its request, the one shown included",
       {"10.0.9.9", "10.0.4.4", "10.0.5.5", "10.0.6.6"},
       "10.0.9.9",
       {},
       {Verdict::replace, 1}},
      {"another address of the shown one's prefix does not replace it",
       {"10.0.9.9", "10.0.4.4", "10.0.5.5", "10.0.6.6"},
       "10.0.9.10",
       {},
       {Verdict::replace, 2}},
      {"within its own prefix, an address holding more than its share",
       {"10.0.2.9", "10.0.2.1", "10.0.2.1", "10.0.4.4"},
       "10.0.2.5",
       {},
       {Verdict::replace, 2}},
      {"within its own prefix, an address that gave way more often than those waiting is refused",
       {"10.0.2.9", "10.0.2.1", "10.0.2.2", "10.0.2.3"},
       "10.0.2.5",
       {{"10.0.2.5", 2}, {"10.0.2.2", 1}},
       {Verdict::refuse}},
      {"within its own prefix, the address that gave way repeatedly goes first",
       {"10.0.2.9", "10.0.2.1", "10.0.2.2", "10.0.2.3"},
       "10.0.2.5",
       {{"10.0.2.3", 3}, {"10.0.2.5", 1}},
       {Verdict::replace, 4}},
      {"one prefix each: the oldest waiting one gives way",
       {"10.0.9.9", "10.0.1.1", "10.0.2.1", "10.0.3.1"},
       "10.0.4.1",
       {},
       {Verdict::replace, 2}},
      {"one push-out of an honest prefix does not make it the first to go",
       {"10.0.9.9", "10.0.2.1", "10.0.1.6", "10.0.3.1"},
       "10.0.4.1",
       {{"10.0.1.6", 1}},
       {Verdict::replace, 2}},
      {"the prefix that gave way repeatedly goes first",
       {"10.0.9.9", "10.0.1.1", "10.0.2.1", "2001:db8:3::1"},
       "10.0.4.1",
       {{"2001:db8:3::7", 3}, {"10.0.2.1", 2}},
       {Verdict::replace, 4}},
      {"a newcomer whose prefix gave way more than any other is refused",
       {"10.0.9.9", "10.0.1.6", "10.0.2.2", "10.0.3.3"},
       "10.0.4.4",
       {{"10.0.4.5", 5}, {"10.0.1.6", 4}},
       {Verdict::refuse}},
      {"many prefixes never replace the one shown",
       {"10.0.9.9", "10.0.1.1", "10.0.2.1", "10.0.3.1"},
       "10.0.10.1",
       {{"10.0.1.1", 2}, {"10.0.2.1", 2}, {"10.0.3.1", 2}, {"10.0.10.1", 3}},
       {Verdict::refuse}},
  };
  for (const auto& c : cases) {
    AdmissionPolicy policy;
    for (const auto& [host, times] : c.gaveWay) {
      // One second ago, well inside the minute for which counts are remembered.
      for (int i = 0; i < times; ++i) policy.gaveWay(host, now - 1);
    }
    std::vector<P> list;
    for (const auto& host : c.requests) list.push_back({host, requesting});
    // The newcomer has described itself but holds no request yet, so it must not count among the
    // four.
    list.push_back({c.newcomer, described});
    auto open = places(list);
    EXPECT_EQ(policy.request(open, open.back().id, now), c.expected) << c.name;
  }
}

// Of the places shown, only admitted iPads and tunnels use up the four iPad places. ::1 is a
// network address and not a tunnel, so four requests from it leave room, whereas a tunnel counts
// while still requesting.
TEST(AdmissionPolicy, AnIPadIsAdmittedWhileFewerThanFourAreAndTunnelsCount) {
  AdmissionPolicy policy;
  EXPECT_TRUE(policy.mayAdmit(places(join({repeat(3, {"10.0.0.1", admitted}), repeat(16, {"10.0.2.1"})}))));
  EXPECT_TRUE(policy.mayAdmit(places(join({repeat(3, {"2001:db8::1", admitted}), repeat(4, {"::1", requesting})}))));
  EXPECT_FALSE(policy.mayAdmit(places(join({repeat(3, {"10.0.0.1", admitted}), repeat(1, {"", requesting})}))));
}

// Memory of who gave way is fixed however many sources come, and a flood
// of new ones washes out none of those that gave way most: sources counted
// by block (a site's many /64s), by prefix (an IPv6 host's many addresses),
// by address.
TEST(AdmissionPolicy, ItsMemoryKeepsTheSourcesThatGaveWayMostThroughAFloodOfNewOnes) {
  AdmissionPolicy policy;
  // Read before any report, to show that the 12003 reports made to each of the two histories do
  // not make the memory grow.
  const auto fixed = policy.remembered();
  for (int i = 0; i < 3; ++i) {
    policy.gaveWay("2001:db8:5:999::78", now);
    policy.gaveWayBeforeAStep("2001:db8:5:999::78", now);
  }
  // Each round adds a new /64 of 2001:db8:7::/48 and a new address of 2001:db8:5:999::/64. The
  // /64s run from 0 to 176f in hex, so abcd below never occurs; the addresses run from 1000 to
  // 276f, so neither ::6 nor ::78 is among them.
  for (int i = 0; i < 6000; ++i) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "2001:db8:7:%x::1", i);
    char address[64];
    std::snprintf(address, sizeof address, "2001:db8:5:999::%x", 0x1000 + i);
    for (const char* host : {prefix, address}) {
      policy.gaveWay(host, now);
      policy.gaveWayBeforeAStep(host, now);
    }
  }
  EXPECT_EQ(policy.remembered(), fixed);
  // The 3 reports for ::78 and 6000 from the flood make 6003 for the /64. These are lower bounds:
  // the test lets a count come out above the true number, but not below it.
  for (const auto& penalty : {policy.penalty("2001:db8:5:999::78", now), policy.penaltyBeforeAStep("2001:db8:5:999::78", now)}) {
    EXPECT_GE(penalty.address, 3u) << "the address that gave way most stays counted";
    EXPECT_GE(penalty.prefix, 6003u) << "its /64, whichever address";
  }
  // A /64 that never gave way itself still carries the 6000 of its /48, while its own count must
  // stay below 3.
  for (const auto& penalty : {policy.penalty("2001:db8:7:abcd::1", now), policy.penaltyBeforeAStep("2001:db8:7:abcd::1", now)}) {
    EXPECT_GE(penalty.block, 6000u) << "6000 /64s of one /48";
    EXPECT_LT(penalty.prefix, 3u) << "a /64 of them never seen";
  }
  for (const auto& penalty : {policy.penalty("2001:db8:5:999::6", now), policy.penaltyBeforeAStep("2001:db8:5:999::6", now)}) {
    EXPECT_LT(penalty.address, 3u) << "an address of the flooded /64 that never gave way";
  }
  EXPECT_EQ(policy.penalty("10.0.1.6", now), (AdmissionPolicy::Penalty{0, 0, 0}));
  // Time passes only through the argument: at 59 seconds the counts must still stand, and at 61
  // they must read 0 without any call to clear them.
  for (const auto& penalty :
       {policy.penalty("2001:db8:5:999::78", now + 59), policy.penaltyBeforeAStep("2001:db8:5:999::78", now + 59)}) {
    EXPECT_GE(penalty.address, 3u) << "remembered for a minute";
    EXPECT_GE(penalty.prefix, 6003u);
  }
  EXPECT_GE(policy.penalty("2001:db8:7:abcd::1", now + 59).block, 6000u);
  EXPECT_EQ(policy.penalty("2001:db8:5:999::78", now + 61), (AdmissionPolicy::Penalty{0, 0, 0}))
      << "all forgotten a minute later";
}

}  // namespace
}  // namespace mirava
