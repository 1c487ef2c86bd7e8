// The window's main queue and a paired iPad's first picture while loopback
// clients churn connections at the native server as fast as they can.
//
// The shell is played as the application wires it: the main queue is a
// thread of its own, a refresh costs 5 ms (about what the window's full
// refreshUI() costs) and, when it finds the iPad connected, queues the start
// of its stream on the main queue, as the display session's start rule does.
// The second argument of each benchmark is 1 when onChange asks for one
// coalesced refresh (the shell's way), 0 when every onChange refreshes at
// once (the shell before).
// Each churning client connects; half of them describe a new iPad and ask
// for approval (so each changes the published requests); each closes with a
// reset. The flood is bounded in time and in count.
//
// BM_MainQueueDuringFlood/N/_: N seconds of flood while a probe is posted to
// the main queue 20 ms after the last one ran (each waits 120 s at most);
// counters: connects per second, the probes' median and worst wait, the wait
// of one probe posted when the flood is over, and the refreshes run.
// BM_FirstPictureAfterFlood/N/_: N seconds of flood (0: quiet), then a paired
// iPad connects; the time until it holds its first picture.
// BM_AdmittedPeerFlood/K/S: an admitted iPad sends for 10 s at full TCP
// speed, K = 0: zoomViewport(0,0,10000,10000), zoomViewport(1,1,2,2),
// videoStatus "playing", "waiting", over and over; K = 1: requestKey. The
// shell's main queue is played as the application wires it: a report
// snapshot runs the report (a capture-access check of 0.3 ms, the X round
// trips, per delivery when S = 0, at most once a second when S = 1), a
// change asks for one coalesced 5 ms refresh, a key-frame need hops to the
// main queue (once per waiting screen when S = 1) where it makes one key
// frame. Counters: RSS growth (MB), the main queue's probe wait during the
// flood (median, worst) and after it, key frames made per second (mean and
// the busiest second), and the time from the peer's leaving until the main
// queue has seen the published state without it.
// BM_PendingRequestLockOut/A/R: four peers hold approval requests that
// nobody answers (answering every ping), from A source addresses (1:
// 127.0.0.2; 4: 127.0.0.2-.5), each re-opened the moment it ends when R = 1;
// for 20 s a remembered iPad (from .1) and a new unknown iPad (from .6) each
// try once a second. Counters: the per cent of probes served (the remembered
// iPad admitted; the unknown iPad's request listed), the attackers'
// connections, and the RSS growth (MB).
// BM_FourAddressAttack/K/S and BM_RoamingIPadWithEveryPlaceHeld: see their comments below.
// See bench/README.md for the command and the figures.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../tests/native/FloodPeers.h"
#include "../tests/native/NativePeer.h"
#include "../tests/native/WaitingPeer.h"
#include "../tests/support/PrivateNetwork.h"
#include "model/DeviceRegistry.h"
#include "model/ZoomViewport.h"
#include "native/NativeServer.h"
#include "platform/Trace.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/SerialQueue.h"

namespace mirava {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto refreshCost = std::chrono::milliseconds(5);
constexpr int floodThreads = 4;
constexpr std::int64_t floodLimit = 400000;  // connects at most, whatever the time
const std::string pairedID = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class NoAdvertiser final : public BonjourAdvertiser {
 public:
  void advertise(const BonjourService&) override {}
  void withdraw() override {}
};

WireFrame keyframe() {
  WireFrame frame;
  frame.keyframe = true;
  frame.sps = {0x67, 0x42, 0xC0, 0x1F};
  frame.pps = {0x68, 0xCE, 0x3C, 0x80};
  frame.avcc.assign(20000, 0x11);
  return frame;
}

// The server over a registry that remembers one iPad, and a main queue of
// its own for the shell; the iPad's credential.
std::tuple<std::shared_ptr<SerialQueue>, std::shared_ptr<DeviceRegistry>, std::string, std::shared_ptr<NativeServer>>
benchShell() {
  setTraceSink([](std::string_view) {});
  auto main = std::make_shared<SerialQueue>("bench.main");
  setMainQueue(main);
  auto registry = std::make_shared<DeviceRegistry>();
  auto credential = registry->remember(pairedID, "Pad", std::nullopt, std::nullopt, std::nullopt)->credential;
  NativeServer::Options options;
  options.port = 0;
  options.defaults = std::make_shared<MemoryDefaults>();
  options.macName = "Bench Mac";
  options.usbmuxdSocket = "/nonexistent/mirava-bench/usbmuxd";
  options.makeAdvertiser = [] { return std::make_unique<NoAdvertiser>(); };
  auto server = NativeServer::make(registry, options);
  return {main, registry, credential, server};
}

// The server and a shell on a main queue of its own.
struct Rig {
  // coalesced: the shell asks for one refresh on the main queue; otherwise
  // every onChange refreshes at once (as the shell did before).
  explicit Rig(bool coalesced) : coalesce(coalesced) {
    std::tie(main, registry, credential, server) = benchShell();
    server->onChange = [this] {
      if (coalesce) {
        requestRefresh();
      } else {
        refresh();
      }
    };
    server->start();
  }
  ~Rig() {
    // Refreshes already queued run (at no cost now) before the callback goes.
    closing = true;
    main->sync([this] { server->onChange = nullptr; });
    server.reset();
    main->sync([] {});
    setMainQueue(std::make_shared<ManualQueue>());
    setTraceSink(nullptr);
  }

  // Main queue: one refresh for every request made before it runs.
  void requestRefresh() {
    if (refreshRequested) return;
    refreshRequested = true;
    mainQueue().async([this] { refresh(); });
  }
  void refresh() {
    refreshRequested = false;
    auto until = Clock::now() + refreshCost;
    while (!closing && Clock::now() < until) {
    }
    refreshes.fetch_add(1);
    // The start rule starts the session from work it queues on the main queue.
    for (const auto& device : server->devices()) {
      if (device.id == pairedID && !streaming) {
        streaming = true;
        mainQueue().async([this, screen = device.screen] { server->broadcast(keyframe(), screen); });
      }
    }
  }

  // Connects, optionally asks for approval as a new iPad, and resets, until `until` or the limit.
  void flood(Clock::time_point until) {
    std::vector<std::thread> threads;
    for (int t = 0; t < floodThreads; ++t) {
      threads.emplace_back([this, until, t] {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server->listeningPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (std::int64_t i = 0; Clock::now() < until && connects.load() < floodLimit; ++i) {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            connects.fetch_add(1);
            if (i % 2 == 0) {
              char id[40];
              std::snprintf(id, sizeof id, "2C5F39CB-3AB2-42E3-994A-%04X%08X", static_cast<unsigned>(t),
                            static_cast<unsigned>(i & 0xFFFFFFFF));
              nlohmann::json description{{"id", id}, {"displayName", "Flood"}, {"model", "iPad13,4"}};
              auto bytes = wireMessage(WireType::device, description.dump());
              auto hello = wireMessage(WireType::hello, "");
              bytes.insert(bytes.end(), hello.begin(), hello.end());
              (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            }
          }
          linger reset{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          ::close(fd);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }

  // Seconds from the paired iPad's connect until it holds its first picture; negative when none came.
  double firstPicture() {
    auto start = Clock::now();
    test::NativePeer peer;
    for (auto deadline = start + std::chrono::seconds(30); Clock::now() < deadline;) {
      if (peer.connect("127.0.0.1", server->listeningPort()) &&
          peer.sendDevice({{"id", pairedID}, {"displayName", "Pad"}, {"model", "iPad13,4"}}) &&
          peer.receive(std::chrono::milliseconds(2000))) {
        break;  // hostIdentity: the server kept this connection
      }
    }
    peer.sendHello(credential);
    for (auto deadline = start + std::chrono::seconds(300); Clock::now() < deadline;) {
      auto message = peer.receive(std::chrono::milliseconds(1000));
      if (message && message->type == WireType::frame) return secondsSince(start);
      if (message && message->type == WireType::ping) peer.sendPong();  // as the app answers the heartbeat
      if (!message && peer.ended()) break;
    }
    return -1;
  }

  std::shared_ptr<SerialQueue> main;
  std::shared_ptr<DeviceRegistry> registry;
  std::string credential;
  std::shared_ptr<NativeServer> server;
  const bool coalesce;
  std::atomic<bool> closing{false};
  bool refreshRequested = false;  // main queue
  bool streaming = false;         // main queue
  std::atomic<int> refreshes{0};
  std::atomic<std::int64_t> connects{0};
};

// Seconds until work posted to the main queue runs, `limit` at most.
double mainQueueWait(double limit) {
  auto posted = Clock::now();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  mainQueue().async([ran] { ran->store(true); });
  while (!ran->load() && secondsSince(posted) < limit) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return std::min(secondsSince(posted), limit);
}

void BM_MainQueueDuringFlood(benchmark::State& state) {
  const auto floodTime = std::chrono::seconds(state.range(0));
  constexpr double probeLimit = 120;
  for (auto _ : state) {
    Rig rig(state.range(1) != 0);
    std::atomic<bool> flooding{true};
    std::vector<double> waits;
    std::thread probe([&] {
      while (flooding.load()) {
        waits.push_back(mainQueueWait(probeLimit));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto start = Clock::now();
    rig.flood(start + floodTime);
    double flooded = secondsSince(start);
    flooding = false;
    probe.join();
    // How long the window stays behind once the flood is over.
    double drain = mainQueueWait(probeLimit);
    std::sort(waits.begin(), waits.end());
    state.counters["connects_per_s"] = static_cast<double>(rig.connects.load()) / flooded;
    state.counters["probe_median_ms"] = waits.empty() ? 0 : waits[waits.size() / 2] * 1000;
    state.counters["probe_worst_ms"] = waits.empty() ? 0 : waits.back() * 1000;
    state.counters["after_flood_ms"] = drain * 1000;
    state.counters["refreshes"] = rig.refreshes.load();
  }
}
BENCHMARK(BM_MainQueueDuringFlood)->Args({10, 0})->Args({10, 1})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FirstPictureAfterFlood(benchmark::State& state) {
  const auto floodTime = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    Rig rig(state.range(1) != 0);
    auto start = Clock::now();
    if (floodTime.count() > 0) rig.flood(start + floodTime);
    double flooded = secondsSince(start);
    double seconds = rig.firstPicture();
    state.counters["first_picture_ms"] = seconds * 1000;
    state.counters["connects_per_s"] = flooded > 0 ? static_cast<double>(rig.connects.load()) / flooded : 0;
    state.counters["refreshes"] = rig.refreshes.load();
  }
}
BENCHMARK(BM_FirstPictureAfterFlood)->Args({0, 1})->Args({20, 0})->Args({20, 1})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Resident memory of this process in MB.
double residentMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The real server with its own clock and limits, one remembered iPad, and
// four peers holding approval requests; one probe of each kind a second.
void BM_PendingRequestLockOut(benchmark::State& state) {
  constexpr int probes = 20;
  const bool renew = state.range(1) != 0;
  for (auto _ : state) {
    auto [queue, registry, credential, server] = benchShell();
    server->start();
    double before = residentMB();
    double peak = before;
    std::vector<std::unique_ptr<test::Holder>> holders;
    for (unsigned i = 0; i < 4; ++i) {
      std::string source = "127.0.0." + std::to_string(state.range(0) == 1 ? 2 : 2 + i);
      holders.push_back(std::make_unique<test::Holder>(test::Holder::Kind::request, source, server->listeningPort(),
                                                       renew, i));
      for (auto until = Clock::now() + std::chrono::seconds(5); holders.back()->requests() == 0 && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    int remembered = 0;
    int unknown = 0;
    for (int i = 0; i < probes; ++i) {
      auto next = Clock::now() + std::chrono::seconds(1);
      test::NativePeer peer;
      if (peer.connect("127.0.0.1", server->listeningPort(), "127.0.0.1") &&
          peer.sendDevice({{"id", pairedID}, {"displayName", "Pad"}, {"model", "iPad13,4"}}) &&
          peer.receive(std::chrono::milliseconds(900)) && peer.sendHello(credential)) {
        remembered += peer.receiveOf(WireType::ready, std::chrono::milliseconds(900)).has_value();
      }
      peer.close();
      std::string name = "Probe " + std::to_string(i);
      test::NativePeer fresh;
      if (fresh.connect("127.0.0.1", server->listeningPort(), "127.0.0.6") &&
          fresh.sendDevice({{"id", test::unknownID(0xFFFF, static_cast<unsigned>(i))}, {"displayName", name},
                            {"model", "iPad13,4"}}) &&
          fresh.receive(std::chrono::milliseconds(900)) && fresh.sendHello() &&
          fresh.receiveOf(WireType::approvalPending, std::chrono::milliseconds(900))) {
        bool listed = false;
        for (auto until = Clock::now() + std::chrono::milliseconds(500); !listed && Clock::now() < until;) {
          for (const auto& request : server->connectionRequests()) listed = listed || request.name == name;
          if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        unknown += listed;
      }
      fresh.close();
      peak = std::max(peak, residentMB());
      std::this_thread::sleep_until(next);
    }
    int connections = 0;
    for (const auto& holder : holders) connections += holder->connections();
    holders.clear();
    state.counters["remembered_served_pct"] = 100.0 * remembered / probes;
    state.counters["unknown_served_pct"] = 100.0 * unknown / probes;
    state.counters["attack_connections"] = connections;
    state.counters["rss_growth_MB"] = peak - before;
    server.reset();
    queue->sync([] {});
    setMainQueue(std::make_shared<ManualQueue>());
    setTraceSink(nullptr);
  }
}
BENCHMARK(BM_PendingRequestLockOut)->Args({1, 0})->Args({4, 1})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The attacks of a hostile peer on the local network, as the attack tests
// play them, for `seconds` on the server's own clock and heartbeat.
// Attacks of IPv6 sources use fd00:6d:0:1::/64, the probes fd00:6d:0:2::/64,
// both made local to lo in a network namespace of the run's own.
bool ipv6Attack(int kind) { return kind == 9 || kind == 10 || (kind >= 17 && kind <= 20); }


std::unique_ptr<test::PeerThread> startAttack(int kind, std::uint16_t port) {
  auto addresses = [](int count) {
    std::vector<std::string> list;
    for (int i = 1; i <= count; ++i) list.push_back("127.0.2." + std::to_string(i));
    return list;
  };
  using std::chrono::milliseconds;
  const auto hold = milliseconds(1950);
  switch (kind) {
    case 0:
      return std::make_unique<test::FrameFlood>(addresses(4), port, 250);
    case 1:
      return std::make_unique<test::SlowSockets>(addresses(4), port, milliseconds(3000));
    case 2:
      return std::make_unique<test::SlowSockets>(addresses(3), port, milliseconds(3000));
    case 3:
      return std::make_unique<test::SlowSockets>(std::vector<std::string>(3, "127.0.1.1"), port, milliseconds(3000));
    case 4:
      return std::make_unique<test::SlowSockets>(std::vector<std::string>(4, ""), port, milliseconds(3000), "::1");
    case 5:
      return std::make_unique<test::RequestFlood>(addresses(30), port);
    case 7:
      return std::make_unique<test::DescribedSquatters>(addresses(1), port, 8, hold);
    case 8:
      return std::make_unique<test::DescribedSquatters>(addresses(1), port, 8, hold, "127.0.0.1", "not-a-credential");
    case 9:
      return std::make_unique<test::DescribedSquatters>(test::attackerIPv6(256), port, 200, hold, "::1");
    case 10:
      return std::make_unique<test::RequestRotation>(test::attackerIPv6(256), port, 8, "::1");
    case 11:
      return std::make_unique<test::RequestRotation>(addresses(100), port, 8);
    case 12:
      return std::make_unique<test::IdentityFlood>("127.0.2.1", port, 16);
    case 13: {
      // Requests from 256 prefixes of their own: one /24 each.
      std::vector<std::string> list;
      for (int i = 0; i < 256; ++i) list.push_back("127.2." + std::to_string(i) + ".1");
      return std::make_unique<test::RequestRotation>(list, port, 8);
    }
    case 14:
      // One who knows the remembered iPad's id names it in every description.
      return std::make_unique<test::DescribedSquatters>(addresses(1), port, 200, hold, "127.0.0.1", std::nullopt,
                                                        pairedID);
    case 15:
      return std::make_unique<test::DescribedSquatters>(addresses(1), port, 50, hold, "127.0.0.1", std::nullopt,
                                                        pairedID);
    case 16: {
      // From four other addresses of the iPad's own /24.
      std::vector<std::string> list;
      for (int i = 20; i < 24; ++i) list.push_back("127.0.1." + std::to_string(i));
      return std::make_unique<test::DescribedSquatters>(list, port, 200, hold, "127.0.0.1", std::nullopt, pairedID);
    }
    case 17:
      return std::make_unique<test::RequestRotation>(test::attackerPrefixes(6000), port, 8, "::1");
    case 18:
      return std::make_unique<test::RequestRotation>(test::neighbourIPv6(5000), port, 8, "::1");
    case 19:
    case 20:
      return std::make_unique<test::DescribedSquatters>(test::attackerPrefixes(256), port, kind == 19 ? 200 : 20,
                                                        hold, "::1");
    default:
      return std::make_unique<test::PeerThread>();
  }
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

// BM_FourAddressAttack/K/S: attack K for S seconds (0: 250 connections a
// second from 4 addresses, each sending an unknown 5-byte frame every 2 ms,
// the iPad answering after 10 ms; 1: 4 sockets from 4 addresses sending a
// byte every 3 s, reconnecting; 2: 3 such from 3 addresses; 3: 3 such on the
// iPad's own address; 4: 4 such with attacker and iPads all on ::1; 5:
// approval requests from 30 addresses with names of their own; 6: none;
// 7: 8 connections a second from one address, each describing an unknown
// iPad at once and closing itself 1.95 s later; 8: the same, each sending a
// `hello` with a false credential 100 ms before its end; 9: the same as 7 at
// 200 a second from 256 addresses of one IPv6 /64; 10: approval requests, 8
// at a time, each from the next of 256 addresses of one IPv6 /64; 11: the
// same from 100 IPv4 addresses of one /24; 12: 16 connections sending
// descriptions again and again, never reading; 13: as 11 from 256 /24s of
// their own; 14: as 7 at 200 a second, each naming the remembered iPad's id;
// 15: as 14 at 50 a second; 16: as 14 from 4 other addresses of the iPad's
// own /24; 17: as 10 from one
// address of each of 6000 /64s of the attacker's own /48; 18: as 10 from
// 5000 addresses of the probes' own /64; 19, 20: as 7 at 200 and 20 a
// second from 256 /64s of the attacker's own /48). Before each run the
// remembered iPad is admitted once from where it probes.
// A remembered iPad tries every second, an unknown iPad every 3 s holding
// its request 5 s (round trip 30 ms, 10 ms for K = 0 and K >= 7); the probes
// of attacks 9 and 10 come from another IPv6 /64. Counters: per cent of
// probes served (admitted; request still pending 5 s later), RSS growth
// (MB, the attacking peers' threads included), trace output (bytes, and MB a
// minute), the main queue's wait for a block posted every 20 ms (99th
// percentile, ms).
void BM_FourAddressAttack(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto seconds = std::chrono::seconds(state.range(1));
  for (auto _ : state) {
    std::optional<test::PrivateNetwork> network;
    if (ipv6Attack(kind)) {
      network.emplace();
      if (!network->entered() || !network->routeLocally("fd00::/16")) {
        state.SkipWithError("needs a network namespace of its own (CAP_SYS_ADMIN) and ip(8)");
        break;
      }
    }
    auto [queue, registry, credential, server] = benchShell();
    std::atomic<std::size_t> output{0};
    setTraceSink([&output](std::string_view line) { output += line.size() + 1; });
    server->start();
    const double before = residentMB();
    const auto port = server->listeningPort();
    const bool v6 = kind == 4 || ipv6Attack(kind);
    const std::string host = v6 ? "::1" : "127.0.0.1";
    const auto roundTrip = std::chrono::milliseconds(kind == 0 || kind >= 7 ? 10 : 30);
    const std::string rememberedFrom = ipv6Attack(kind) ? "fd00:6d:0:2::1" : v6 ? "" : "127.0.1.1";
    const std::string unknownFrom = ipv6Attack(kind) ? "fd00:6d:0:2::6" : v6 ? "" : "127.0.1.6";
    {
      // The remembered iPad was admitted before, from where it probes.
      test::NativePeer paired;
      if (paired.connect(host, port, rememberedFrom) && paired.sendDevice(test::probeDescription(pairedID, "Pad")) &&
          paired.receiveOf(WireType::hostIdentity) && paired.sendHello(credential)) {
        paired.receiveOf(WireType::ready);
      }
    }
    const auto start = Clock::now();
    auto attack = startAttack(kind, port);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto listing = server;
    test::RememberedProbe remembered(host, rememberedFrom, port, pairedID, credential, roundTrip,
                                     std::chrono::seconds(1));
    const int unknownCount = static_cast<int>((seconds.count() - 5) / 3 + 1);
    // Beside attackers of its own /64 every second unknown iPad is another
    // one of that network, so that it does not renew the first's request.
    test::UnknownProbe unknown(host, unknownFrom, port, roundTrip, std::chrono::seconds(3),
                               std::chrono::seconds(5), unknownCount, [listing](const std::string& name) {
                                 for (const auto& request : listing->connectionRequests()) {
                                   if (request.name == name) return true;
                                 }
                                 return false;
                               }, {}, kind == 18 ? "fd00:6d:0:2::7" : "");
    double peak = before;
    std::vector<double> waits;
    auto nextSample = Clock::now();
    while (!unknown.finished()) {
      waits.push_back(mainQueueWait(1.0) * 1000);
      if (Clock::now() >= nextSample) {
        peak = std::max(peak, residentMB());
        nextSample += std::chrono::milliseconds(100);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    remembered.stop();
    attack->stop();
    const double elapsed = secondsSince(start);
    state.counters["remembered_served_pct"] = 100.0 * remembered.served() / std::max(1, remembered.tries());
    state.counters["unknown_served_pct"] = 100.0 * unknown.served() / std::max(1, unknown.tries());
    state.counters["unknown_identity_pct"] = 100.0 * unknown.identities() / std::max(1, unknown.tries());
    state.counters["probes"] = remembered.tries() + unknown.tries();
    state.counters["rss_growth_MB"] = peak - before;
    state.counters["output_bytes"] = static_cast<double>(output.load());
    state.counters["output_MB_per_min"] = static_cast<double>(output.load()) / 1e6 * 60 / elapsed;
    state.counters["main_wait_p99_ms"] = percentile(waits, 0.99);
    server.reset();
    queue->sync([] {});
    setMainQueue(std::make_shared<ManualQueue>());
    setTraceSink(nullptr);
  }
}
BENCHMARK(BM_FourAddressAttack)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {20}})
    // As long as the attacks were first tried: 21 unknown iPads.
    ->Args({17, 62})
    ->Args({18, 62})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// BM_RoamingIPadWithEveryPlaceHeld: the remembered iPad, two other iPads
// and one at the cable hold every iPad place. `rounds` times the iPad's link
// goes half open (its connection stays, read no more) and 50 ms later it
// reconnects from the same address, answering hostIdentity after 10 ms.
// Counters: per cent of reconnections admitted within 1 s, their median
// time (ms, from the reconnection's connect).
void BM_RoamingIPadWithEveryPlaceHeld(benchmark::State& state) {
  constexpr int rounds = 20;
  for (auto _ : state) {
    auto [queue, registry, credential, server] = benchShell();
    server->start();
    const auto port = server->listeningPort();
    auto admit = [&](test::NativePeer& peer, const std::string& id, const std::string& secret) {
      return peer.connect("127.0.0.1", port, "127.0.1.1") && peer.sendDevice(test::probeDescription(id, "Pad")) &&
             peer.receiveOf(WireType::hostIdentity, std::chrono::milliseconds(1000)) &&
             (std::this_thread::sleep_for(std::chrono::milliseconds(10)), peer.sendHello(secret)) &&
             peer.receiveOf(WireType::ready, std::chrono::milliseconds(1000)).has_value();
    };
    std::vector<std::unique_ptr<test::NativePeer>> others;
    for (const char* id : {"6FA459EA-EE8A-4CA4-894E-DB77E160355E", "9E2B0A5C-3F6D-4B71-8C2E-5A4D3B2C1F0E"}) {
      auto secret = registry->remember(id, "Other", std::nullopt, std::nullopt, std::nullopt)->credential;
      others.push_back(std::make_unique<test::NativePeer>());
      others.back()->connect("127.0.0.1", port, "127.0.2.1");
      others.back()->sendDevice(test::probeDescription(id, "Other"));
      others.back()->receiveOf(WireType::hostIdentity);
      others.back()->sendHello(secret);
      others.back()->receiveOf(WireType::ready);
    }
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    USBMuxBridge::Device cable;
    cable.id = 8;
    cable.model = "iPad8,1";
    cable.version = "16.1";
    auto tunnelDone = std::make_shared<std::atomic<bool>>(false);
    auto closeTunnel = server->adoptUSB(fds[0], cable, [tunnelDone] { *tunnelDone = true; });
    test::NativePeer cableEnd(fds[1]);
    // The other iPads stay alive: they answer the heartbeat.
    std::atomic<bool> alive{true};
    std::thread heartbeat([&] {
      while (alive) {
        for (auto& peer : others) {
          auto message = peer->receive(std::chrono::milliseconds(5));
          if (message && message->type == WireType::ping) peer->sendPong();
        }
      }
    });
    std::deque<std::unique_ptr<test::NativePeer>> halfOpen;
    auto current = std::make_unique<test::NativePeer>();
    admit(*current, pairedID, credential);
    int inTime = 0;
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      // Kept open to the end: a half-open link ends only on the server's side.
      halfOpen.push_back(std::move(current));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      current = std::make_unique<test::NativePeer>();
      const auto start = Clock::now();
      bool admitted = false;
      while (!admitted && secondsSince(start) < 1.0) {
        admitted = admit(*current, pairedID, credential);
        if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const double took = secondsSince(start);
      inTime += admitted && took <= 1.0;
      times.push_back(took * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    alive = false;
    heartbeat.join();
    state.counters["admitted_within_1s_pct"] = 100.0 * inTime / rounds;
    state.counters["median_ms"] = percentile(times, 0.5);
    closeTunnel();
    server.reset();
    queue->sync([] {});
    setMainQueue(std::make_shared<ManualQueue>());
    setTraceSink(nullptr);
  }
}
BENCHMARK(BM_RoamingIPadWithEveryPlaceHeld)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void spin(std::chrono::microseconds cost) {
  for (auto until = Clock::now() + cost; Clock::now() < until;) {
  }
}

// The server, an admitted iPad and a shell on a main queue of its own.
struct AdmittedRig {
  static constexpr auto accessCheckCost = std::chrono::microseconds(300);

  explicit AdmittedRig(bool shellNow) : now(shellNow) {
    std::tie(main, registry, credential, server) = benchShell();
    server->onReportSnapshot = [this](MacReportProtocol::Connection connection, bool,
                                      std::vector<MacReportProtocol::Device>) {
      auto time = Clock::now();
      if (!now || time - lastAccessCheck > std::chrono::seconds(1)) {
        lastAccessCheck = time;
        spin(accessCheckCost);
      }
      if (connection == MacReportProtocol::Connection::none && leftAt.load() > 0) {
        double expected = 0;
        departureSeen.compare_exchange_strong(expected, secondsSince(start) - leftAt.load());
      }
    };
    server->onChange = [this] { requestRefresh(); };
    server->onZoomViewportsChanged = [](std::map<std::string, ZoomViewport>) {};
    server->onKeyframeNeeded = [this](std::optional<std::string> key) {
      std::string screen = key.value_or("*");
      if (now) {
        std::lock_guard lock(hopLock);
        if (!waitingHops.insert(screen).second) return;
      }
      mainQueue().async([this, screen] {
        if (now) {
          std::lock_guard lock(hopLock);
          waitingHops.erase(screen);
        }
        keyframeTimes.push_back(secondsSince(start));
      });
    };
    server->start();
  }
  ~AdmittedRig() {
    closing = true;
    main->sync([this] {
      server->onChange = nullptr;
      server->onReportSnapshot = nullptr;
      server->onKeyframeNeeded = nullptr;
    });
    server.reset();
    main->sync([] {});
    setMainQueue(std::make_shared<ManualQueue>());
    setTraceSink(nullptr);
  }

  void requestRefresh() {
    if (refreshRequested) return;
    refreshRequested = true;
    mainQueue().async([this] {
      refreshRequested = false;
      if (!closing) spin(refreshCost);
    });
  }

  bool admit(test::NativePeer& peer) {
    if (!peer.connect("127.0.0.1", server->listeningPort())) return false;
    peer.sendDevice({{"id", pairedID}, {"displayName", "Pad"}, {"model", "iPad13,4"}});
    if (!peer.receive()) return false;
    peer.sendHello(credential);
    if (!peer.receiveOf(WireType::hostInfo)) return false;
    return peer.send(WireType::ready);
  }

  // The bytes of one round of the flood, repeated to about 64 KiB.
  static Bytes burst(int kind) {
    Bytes round;
    auto append = [&](WireType type, const Bytes& payload) {
      auto message = wireMessage(type, payload);
      round.insert(round.end(), message.begin(), message.end());
    };
    if (kind == 0) {
      append(WireType::zoomViewport, ZoomViewport::make(0, 0, 10000, 10000)->encoded());
      append(WireType::zoomViewport, ZoomViewport::make(1, 1, 2, 2)->encoded());
      append(WireType::videoStatus, Bytes{'p', 'l', 'a', 'y', 'i', 'n', 'g'});
      append(WireType::videoStatus, Bytes{'w', 'a', 'i', 't', 'i', 'n', 'g'});
    } else {
      append(WireType::requestKey, Bytes{});
    }
    Bytes bytes;
    while (bytes.size() < 65536) bytes.insert(bytes.end(), round.begin(), round.end());
    return bytes;
  }

  const bool now;
  std::shared_ptr<SerialQueue> main;
  std::shared_ptr<DeviceRegistry> registry;
  std::string credential;
  std::shared_ptr<NativeServer> server;
  Clock::time_point start = Clock::now();
  std::atomic<bool> closing{false};
  bool refreshRequested = false;              // main queue
  Clock::time_point lastAccessCheck{};        // main queue
  std::vector<double> keyframeTimes;          // main queue
  std::mutex hopLock;
  std::set<std::string> waitingHops;
  std::atomic<double> leftAt{0};
  std::atomic<double> departureSeen{0};
};

void BM_AdmittedPeerFlood(benchmark::State& state) {
  constexpr double floodSeconds = 10;
  constexpr double probeLimit = 120;
  for (auto _ : state) {
    AdmittedRig rig(state.range(1) != 0);
    test::NativePeer peer;
    if (!rig.admit(peer)) {
      state.SkipWithError("the iPad was not admitted");
      return;
    }
    mainQueueWait(probeLimit);
    double before = residentMB();
    std::atomic<double> peak{before};
    std::atomic<bool> flooding{true};
    std::vector<double> waits;
    std::thread probe([&] {
      while (flooding.load()) {
        waits.push_back(mainQueueWait(probeLimit));
        peak = std::max(peak.load(), residentMB());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto bytes = AdmittedRig::burst(static_cast<int>(state.range(0)));
    std::int64_t sent = 0;
    rig.start = Clock::now();
    while (secondsSince(rig.start) < floodSeconds && peer.sendRaw(bytes)) sent += static_cast<std::int64_t>(bytes.size());
    rig.leftAt = secondsSince(rig.start);
    peer.close();
    double after = mainQueueWait(probeLimit);
    flooding = false;
    probe.join();
    for (auto until = Clock::now() + std::chrono::seconds(static_cast<int>(probeLimit));
         rig.departureSeen.load() == 0 && Clock::now() < until;) {
      peak = std::max(peak.load(), residentMB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<double> keyframes;
    rig.main->sync([&] { keyframes = rig.keyframeTimes; });
    std::map<int, int> perSecond;
    for (double t : keyframes) {
      if (t < rig.leftAt.load()) ++perSecond[static_cast<int>(t)];
    }
    int busiest = 0;
    for (const auto& [second, count] : perSecond) busiest = std::max(busiest, count);
    std::sort(waits.begin(), waits.end());
    state.counters["sent_MB_per_s"] = static_cast<double>(sent) / (1 << 20) / rig.leftAt.load();
    state.counters["rss_growth_MB"] = peak.load() - before;
    state.counters["probe_median_ms"] = waits.empty() ? 0 : waits[waits.size() / 2] * 1000;
    state.counters["probe_worst_ms"] = waits.empty() ? 0 : waits.back() * 1000;
    state.counters["after_flood_ms"] = after * 1000;
    state.counters["keyframes_per_s"] = static_cast<double>(keyframes.size()) / rig.leftAt.load();
    state.counters["keyframes_busiest_s"] = busiest;
    double seen = rig.departureSeen.load();
    state.counters["departure_shown_ms"] = seen > 0 ? seen * 1000 : probeLimit * 1000;
  }
}
BENCHMARK(BM_AdmittedPeerFlood)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace mirava

