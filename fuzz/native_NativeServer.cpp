// Arbitrary bytes from one connection, network or USB (first byte), through
// the server's dispatcher: handshake, admission and approval, acknowledgements,
// video status and zoom viewports, with a fan-out and a heartbeat in between.
// Each input meets a server and a registry of its own.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "model/DeviceRegistry.h"
#include "native/NativeServer.h"
#include "platform/Trace.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/SerialQueue.h"

namespace mirava {

namespace {
class SilentAdvertiser final : public BonjourAdvertiser {
 public:
  void advertise(const BonjourService&) override {}
  void withdraw() override {}
};
}  // namespace

struct NativeServerAccess {
  static void feed(NativeServer& server, const std::uint8_t* data, std::size_t size) {
    bool usb = size > 0 && (data[0] & 1);
    bool allow = size > 0 && (data[0] & 2);
    if (size > 0) {
      ++data;
      --size;
    }
    std::optional<std::string> request;
    server.queue_->sync([&] {
      auto client = std::make_shared<NativeServer::Client>(
          usb, [](SharedBytes, std::function<void()> done) { if (done) done(); }, [] {});
      client->serial = ++server.nextSerial_;
      server.clients_[client.get()] = client;
      // Two chunks, so that reassembly across reads is exercised too.
      std::size_t half = size / 2;
      server.receive(client, Bytes(data, data + half));
      // A picture for every connection, then one heartbeat, between the two halves.
      server.fanOut(std::make_shared<const Bytes>(wireMessage(WireType::frame, Bytes{1, 0, 0})), half & 1, std::nullopt);
      server.heartbeatTick();
      server.receive(client, Bytes(data + half, data + size));
      if (client->pending()) request = client->requestID;
    });
    if (request) server.respond(*request, allow);
    server.queue_->sync([&] {
      std::vector<const NativeServer::Client*> keys;
      for (auto& [key, client] : server.clients_) keys.push_back(key);
      for (auto* key : keys) server.remove(key);
    });
  }
};

}  // namespace mirava

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirava;
  static auto main = [] {
    auto queue = std::make_shared<ManualQueue>();
    setMainQueue(queue);
    setTraceSink([](std::string_view) {});
    return queue;
  }();
  // Everything fresh for each input, so that what one finds comes back from
  // that input alone (a registry kept across inputs fills up after a few
  // approvals and then refuses every new device).
  auto registry = std::make_shared<DeviceRegistry>();
  registry->remember("1B4E28BA-2FA1-41D2-883F-0016D3CCA427", "known", std::nullopt, std::nullopt, std::nullopt);
  registry->block("6FA459EA-EE8A-4CA4-894E-DB77E160355E", "blocked");
  NativeServer::Options options;
  options.port = 0;
  options.defaults = std::make_shared<MemoryDefaults>();
  options.macName = "Fuzz Mac";
  options.makeAdvertiser = [] { return std::make_unique<SilentAdvertiser>(); };
  auto server = NativeServer::make(registry, options);
  NativeServerAccess::feed(*server, data, size);
  main->runPending();
  server.reset();
  main->runPending();
  return 0;
}
