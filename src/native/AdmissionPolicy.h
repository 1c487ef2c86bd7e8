#pragma once
// The native server's admission rules: which places a connection may hold,
// how far it has come in the handshake, and who gives way to whom. Four
// kinds of place, each bounded: connections still describing themselves
// (`handshakes`), short looks for newcomers while those are all held
// (`looks`: long enough for a `device` to arrive), approval requests waiting
// for the user (`requests`), and admitted iPads, USB tunnels included
// (`iPads`).
//
// Who a newcomer is shows only in its `device`. A remembered iPad (its
// description names a device the registry remembers) mid-handshake gives way
// to nobody; every other connection still describing itself (an unknown
// iPad, one that has described nothing, one whose `hello` never came) gives
// way to it, as OpenSSH's MaxStartups drops unauthenticated connections
// early. Its id crosses the network in the clear, so of two connections
// naming it the one from the address its credential last came from (then
// that address's prefix) keeps the one place; only where the iPad has moved
// does the newest. Among unknown peers, places are shared fairly across
// network blocks (IPv4 /16, IPv6 /48), within one across prefixes (IPv4
// /24, IPv6 /64), within one across addresses: a newcomer takes from the
// block (the prefix) holding the most, and a prefix's renewals replace its
// own. Requests of blocks (within one, of prefixes, then of addresses) that
// gave way repeatedly go first, and a newcomer that gave way more often than
// any waiting request pushes none out, as OpenSSH's PerSourcePenalties
// remembers sources by prefix; in choosing who goes first, one push-out is
// forgiven. Likewise, among connections that made no step, those of the
// block, prefix, then address whose connections gave way before a step most
// often lately go first (one push-out forgiven here too), then the oldest: a
// peer that renews silent connections as fast as they go would otherwise
// leave every young one only milliseconds, and an iPad whose `device`
// crosses a slow link would be pushed out every time.
//
// Pure choices over the open connections as the server describes them, plus
// the fixed memory of blocks, prefixes and addresses whose requests, or
// connections that made no step, gave way (a flood of new sources washes
// none of the busiest out). Each choice is taken from a table of cases, the
// first that applies. Used on the server queue only: the server asks at each
// accept, each first description and each approval request, tells of each
// connection that gave way, and does as told.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/EvictionChoice.h"

namespace mirava {

class AdmissionPolicy {
 public:
  struct Limits {
    std::size_t iPads = 4;
    std::size_t requests = 4;
    std::size_t handshakes = 16;
    std::size_t looks = 4;
    // Seconds after its `device` within which a connection's `hello` is
    // still on its way (a round trip takes far less). Past it the step no
    // longer protects it.
    double stall = 2.0;
  };

  enum class Stage { connected, described, requesting, admitted };

  // One open connection as the server sees it.
  struct Place {
    std::uint64_t id = 0;
    std::string host;  // remote address text; a USB tunnel has none
    bool usb = false;
    Stage stage = Stage::connected;
    double steppedAt = 0;     // uptime of its accept, then of its last step
    std::uint64_t order = 0;  // grows with every accept, step and request: the smallest is oldest
    bool look = false;        // holds a look place rather than a handshake place
    std::string remembered;   // the remembered device its description names; empty: none
    // The address from which that device last presented its credential;
    // empty: not known.
    std::string credentialHost;
  };

  enum class Verdict { take, look, replace, refuse };
  struct Choice {
    Verdict verdict = Verdict::take;
    std::uint64_t victim = 0;  // the place that gives way, with `replace`
    const char* reason = "";   // the case that chose
    bool operator==(const Choice& other) const { return verdict == other.verdict && victim == other.victim; }
  };

  AdmissionPolicy() : AdmissionPolicy(Limits{}) {}
  explicit AdmissionPolicy(Limits limits) : limits_(limits) {}

  const Limits& limits() const { return limits_; }

  // A new network connection: a handshake place, free or given up by one
  // that made no step (of a source that gave way lately first) or whose step
  // stalled; else a look, free or given up by a look of the prefix holding
  // the most. While every iPad place is held, only a look: an iPad whose own
  // stale connection holds one of them may take it over once it has said
  // who it is. A newcomer that takes a victim's place takes its kind.
  Choice connection(const std::vector<Place>& open, double now) const;

  // The connection `id` (in `open`) has just described itself: whether it
  // keeps (or gets) a handshake place, and who gives way for it. A look taken
  // while every iPad place is held goes on only for an iPad that holds one.
  // Connections naming one remembered iPad hold one place: the one from (or
  // nearest) the address its credential last came from, else the newest.
  Choice described(const std::vector<Place>& open, std::uint64_t id, double now) const;

  // The described connection `id` (in `open`) asks for approval. A request
  // place that is free; else one of the prefix holding more than its share;
  // else the newcomer's own address's; else, within its prefix, one of the
  // address holding more than its share; else one of a prefix (an address)
  // that gave way at least as often lately. The request the window shows
  // (the oldest) gives way only to its own address. Else the newcomer is
  // refused.
  Choice request(const std::vector<Place>& open, std::uint64_t id, double now) const;

  // Whether one more iPad may be admitted.
  bool mayAdmit(const std::vector<Place>& open) const;

  // A request of `host` gave way or was refused at `now`.
  void gaveWay(const std::string& host, double now) { requests_.add(host, now); }
  // A connection of `host` that had made no step gave way at `now`.
  void gaveWayBeforeAStep(const std::string& host, double now) { unstepped_.add(host, now); }
  // Cells of memory of blocks, prefixes and addresses (fixed, however many come).
  std::size_t remembered() const { return requests_.size() + unstepped_.size(); }

  // How often lately requests of a host's block, then of its prefix, then
  // of the host itself, gave way; compared in that order.
  struct Penalty {
    std::size_t block = 0;
    std::size_t prefix = 0;
    std::size_t address = 0;
    auto operator<=>(const Penalty&) const = default;
  };
  Penalty penalty(const std::string& host, double now) const { return requests_.penalty(host, now); }
  // The same, of connections that gave way before a step.
  Penalty penaltyBeforeAStep(const std::string& host, double now) const { return unstepped_.penalty(host, now); }

 private:
  // Who gave way, by block, prefix and address, for 60 s. Addresses are
  // the most numerous (a host picks any of its /64), so theirs is the widest table.
  struct History {
    YieldHistory byBlock{60.0, 1024, networkBlock};
    YieldHistory byPrefix{60.0, 4096};
    YieldHistory byAddress{60.0, 16384, networkGroup};
    void add(const std::string& host, double now) {
      byBlock.add(host, now);
      byPrefix.add(host, now);
      byAddress.add(host, now);
    }
    Penalty penalty(const std::string& host, double now) const {
      return {byBlock.count(host, now), byPrefix.count(host, now), byAddress.count(host, now)};
    }
    std::size_t size() const { return byBlock.size() + byPrefix.size() + byAddress.size(); }
  };
  Limits limits_;
  History requests_;
  History unstepped_;
};

std::ostream& operator<<(std::ostream& out, const AdmissionPolicy::Choice& choice);

}  // namespace mirava
