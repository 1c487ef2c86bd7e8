// The native server's fan-out of one 200 KiB picture to 1 and to 4 admitted
// loopback connections, beside the plain framing cost of the same picture.
// Each connection is a test peer on its own thread that reads every frame and
// acknowledges it at once, so the connections never congest.
//
// BM_Framing: `wireMessage(frame, WireFrame::encoded())`, the work done once
// per picture on the encoder's thread.
// BM_FanOut/N: broadcast() until every one of N peers has read the picture.
// Items per second are pictures per second; "cpu_per_picture" is the whole
// process's CPU time per picture (server queue, peers' reads and acks included).
// See bench/README.md for the command.

#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/native/NativePeer.h"
#include "model/DeviceRegistry.h"
#include "native/NativeServer.h"
#include "platform/Trace.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/ManualQueue.h"

namespace mirava {
namespace {

constexpr std::size_t pictureBytes = 200 * 1024;

WireFrame picture() {
  WireFrame frame;
  frame.keyframe = true;
  frame.sps = {0x67, 0x42, 0xC0, 0x1F};
  frame.pps = {0x68, 0xCE, 0x3C, 0x80};
  frame.avcc.resize(pictureBytes);
  for (std::size_t i = 0; i < frame.avcc.size(); ++i) frame.avcc[i] = static_cast<std::uint8_t>(i * 131);
  return frame;
}

double processSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

class NoAdvertiser final : public BonjourAdvertiser {
 public:
  void advertise(const BonjourService&) override {}
  void withdraw() override {}
};

// A server with `count` admitted peers, each reading and acknowledging frames on its own thread.
struct Rig {
  explicit Rig(int count) {
    setTraceSink([](std::string_view) {});
    setMainQueue(std::make_shared<ManualQueue>());
    // Room for every peer: the product's limit is 3 remembered devices.
    registry = std::make_shared<DeviceRegistry>(DeviceRegistry::Snapshot{}, DeviceRegistry::Persist{},
                                                DeviceRegistry::randomCredential, count);
    NativeServer::Options options;
    options.port = 0;
    options.heartbeatInterval = 0;
    options.defaults = std::make_shared<MemoryDefaults>();
    options.macName = "Bench Mac";
    options.usbmuxdSocket = "/nonexistent/mirava-bench/usbmuxd";
    options.makeAdvertiser = [] { return std::make_unique<NoAdvertiser>(); };
    server = NativeServer::make(registry, options);
    server->start();
    for (int i = 0; i < count; ++i) {
      char id[37];
      std::snprintf(id, sizeof id, "1B4E28BA-2FA1-41D2-883F-%012X", i + 1);
      auto record = registry->remember(id, "Pad", std::nullopt, std::nullopt, std::nullopt);
      auto peer = std::make_unique<test::NativePeer>();
      peer->connect("127.0.0.1", server->listeningPort());
      peer->sendDevice({{"id", id}, {"displayName", "Pad"}});
      peer->receive();  // hostIdentity
      peer->sendHello(record->credential);
      peer->receiveOf(WireType::hostInfo);
      peers.push_back(std::move(peer));
    }
    for (auto& peer : peers) {
      readers.emplace_back([this, peer = peer.get()] {
        while (auto message = peer->receive(std::chrono::milliseconds(2000))) {
          if (message->type != WireType::frame) continue;
          peer->sendAck();
          received.fetch_add(1);
          received.notify_all();
        }
      });
    }
  }
  ~Rig() {
    for (auto& peer : peers) ::shutdown(peer->fd(), SHUT_RDWR);
    for (auto& reader : readers) reader.join();
    peers.clear();
    server.reset();
    setMainQueue(std::make_shared<ManualQueue>());
    setTraceSink(nullptr);
  }

  std::shared_ptr<DeviceRegistry> registry;
  std::shared_ptr<NativeServer> server;
  std::vector<std::unique_ptr<test::NativePeer>> peers;
  std::vector<std::thread> readers;
  std::atomic<std::int64_t> received{0};
};

void BM_Framing(benchmark::State& state) {
  auto frame = picture();
  for (auto _ : state) {
    auto message = std::make_shared<const Bytes>(wireMessage(WireType::frame, frame.encoded()));
    benchmark::DoNotOptimize(message->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pictureBytes));
}
BENCHMARK(BM_Framing);

void BM_FanOut(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Rig rig(count);
  auto frame = picture();
  std::int64_t expected = 0;
  double cpuStart = processSeconds();
  for (auto _ : state) {
    rig.server->broadcast(frame, std::nullopt);
    expected += count;
    for (auto seen = rig.received.load(); seen < expected; seen = rig.received.load()) rig.received.wait(seen);
  }
  double cpu = processSeconds() - cpuStart;
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_per_picture"] =
      benchmark::Counter(cpu / static_cast<double>(state.iterations()), benchmark::Counter::kDefaults);
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
}  // namespace mirava
