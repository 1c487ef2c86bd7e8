#pragma once
// The native server's admission rules: which places a connection may hold,
// how far it has come in the handshake, and who gives way to whom. Three
// kinds of place, each bounded: connections still describing themselves
// (`handshakes`), approval requests waiting for the user (`requests`), and
// admitted iPads, USB tunnels included (`iPads`). Only handshake steps count
// as progress (a complete `device`, then a complete `hello`); a connection
// never gives way to one that has come less far. Pure choices over the open
// connections as the server describes them, plus the memory of network
// groups whose requests gave way lately. Used on the server queue only: the
// server asks at each accept and each approval request and does as told.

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
    // Seconds after its `device` within which a connection's `hello` is
    // still on its way (a round trip takes far less). Past it the step no
    // longer protects it from a newcomer.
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
  };

  enum class Verdict { take, replace, refuse };
  struct Choice {
    Verdict verdict = Verdict::take;
    std::uint64_t victim = 0;  // the place that gives way, with `replace`
    bool operator==(const Choice&) const = default;
  };

  AdmissionPolicy() : AdmissionPolicy(Limits{}) {}
  explicit AdmissionPolicy(Limits limits) : limits_(limits) {}

  const Limits& limits() const { return limits_; }

  // A new network connection: refused while every iPad place is held; else
  // a handshake place, free or given up by a connection that has made no
  // step (or whose step stalled): of the network group holding the most of
  // them, the oldest. Refused when each has made its step.
  Choice connection(const std::vector<Place>& open, double now) const;

  // The described connection `id` (in `open`) asks for approval. A request
  // place that is free; else one of another group gives way, never the
  // request the window shows (the oldest), and only when its group gave way
  // as often lately as the newcomer's; else the oldest request of the
  // newcomer's own group; else the newcomer is refused.
  Choice request(const std::vector<Place>& open, std::uint64_t id, double now) const;

  // Whether one more iPad may be admitted.
  bool mayAdmit(const std::vector<Place>& open) const;

  // A request of `host`'s group gave way or was refused at `now`.
  void gaveWay(const std::string& host, double now) { yielded_.add(host, now); }

 private:
  std::size_t penalty(const std::string& host, double now) const {
    return yielded_.count(networkGroup(host), now);
  }

  Limits limits_;
  YieldHistory yielded_{60.0};
};

std::ostream& operator<<(std::ostream& out, const AdmissionPolicy::Choice& choice);

}  // namespace mirava
