#include "native/NativeServer.h"

#include <asio.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <system_error>
#include <thread>

#include "model/RecentDevices.h"
#include "native/NativeTrace.h"
#include "platform/Random.h"
#include "platform/Utf8.h"
#include "platform/dispatch/SerialQueue.h"

namespace mirava {

namespace {

constexpr const char* hostIDKey = "nativeHostID";
constexpr const char* connectionModeKey = "defaultConnectionMode";
constexpr std::size_t maxTXTValueBytes = 255 - 5;  // a TXT string holds 255 bytes, "name=" included

// The first `count` characters of UTF-8 text, never splitting a character.
std::string prefixCharacters(const std::string& text, std::size_t count) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (characters == count) return text.substr(0, i);
      ++characters;
    }
  }
  return text;
}

// At most `limit` bytes of UTF-8 text, cut at a character boundary.
std::string prefixBytes(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string machineName() {
  std::ifstream info("/etc/machine-info");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
    std::string value = line.substr(16);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) return validUtf8(value);
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return validUtf8(host);
  return "Computer";
}

// The link-local IPv6 address of the Wi-Fi peer-to-peer interface, if any.
std::optional<std::array<std::uint8_t, 16>> currentDirectAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::array<std::uint8_t, 16>> found;
  for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_name || std::string(entry->ifa_name) != "awdl0") continue;
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6) continue;
    char text[1025] = {};
    if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in6), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string host(text);
    host = host.substr(0, host.find('%'));
    in6_addr address{};
    if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) continue;
    if (!IN6_IS_ADDR_LINKLOCAL(&address)) continue;
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &address, 16);
    found = bytes;
  }
  ::freeifaddrs(list);
  return found;
}

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) return "[" + host + "]:" + std::to_string(endpoint.port());
  return host + ":" + std::to_string(endpoint.port());
}

std::string hostText(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

std::chrono::steady_clock::duration realSeconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// A client's send operation over a transport it does not own; a send after
// the transport is gone still completes.
template <class Transport>
std::function<void(SharedBytes, std::function<void()>)> sendThrough(std::weak_ptr<Transport> transport) {
  return [transport](SharedBytes bytes, std::function<void()> done) {
    if (auto live = transport.lock()) {
      live->send(std::move(bytes), std::move(done));
    } else if (done) {
      done();
    }
  };
}

}  // namespace

// One accepted TCP connection on the server queue: reads of at most 16384
// bytes, writes one at a time in order, and one end event however it ends.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  explicit TcpConnection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::ip::tcp::socket& socket() { return socket_; }
  std::function<void(const Bytes&)> onData;
  // Once, however the connection ends; with the error's text when it failed.
  std::function<void(const std::string& failure)> onEnd;

  void start() { readNext(); }

  void send(SharedBytes bytes, std::function<void()> done) {
    if (ended_) {
      if (done) done();
      return;
    }
    writes_.push_back({std::move(bytes), std::move(done)});
    if (!writing_) writeNext();
  }

  void cancel() {
    if (ended_) return;
    ended_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // The write in progress completes with an error through its handler;
    // those that never started are finished here.
    auto waiting = std::move(writes_);
    writes_.clear();
    if (writing_ && !waiting.empty()) {
      writes_.push_back(std::move(waiting.front()));
      waiting.pop_front();
    }
    for (auto& write : waiting) {
      if (write.done) write.done();
    }
    // Removal must not run inside whatever called cancel().
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->onEnd) self->onEnd(self->failure_);
      self->onEnd = nullptr;
      self->onData = nullptr;
    });
  }

  // Finishes the writes that have not started; the one in progress goes on.
  void dropUnstarted() {
    if (writes_.empty()) return;
    std::deque<Write> waiting;
    waiting.swap(writes_);
    if (writing_) {
      writes_.push_back(std::move(waiting.front()));
      waiting.pop_front();
    }
    for (auto& write : waiting) {
      if (write.done) write.done();
    }
  }

  bool ended() const { return ended_; }

 private:
  struct Write {
    SharedBytes bytes;
    std::function<void()> done;
  };

  void readNext() {
    // The pending read keeps the connection alive until it ends.
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const asio::error_code& error, std::size_t count) {
      if (self->ended_) return;
      if (error || count == 0) {
        if (error && error != asio::error::eof && error != asio::error::operation_aborted) self->failure_ = error.message();
        self->cancel();
        return;
      }
      if (self->onData) self->onData(Bytes(self->buffer_.begin(), self->buffer_.begin() + static_cast<std::ptrdiff_t>(count)));
      if (!self->ended_) self->readNext();
    });
  }

  void writeNext() {
    if (writes_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto bytes = writes_.front().bytes;
    asio::async_write(socket_, asio::buffer(*bytes), [self = shared_from_this(), bytes](const asio::error_code& error, std::size_t) {
      auto write = std::move(self->writes_.front());
      self->writes_.pop_front();
      if (write.done) write.done();
      if (error) {
        if (error != asio::error::operation_aborted) self->failure_ = error.message();
        self->writing_ = false;
        self->cancel();
        return;
      }
      self->writeNext();
    });
  }

  asio::ip::tcp::socket socket_;
  std::array<std::uint8_t, FDChannel::readChunk> buffer_{};
  std::deque<Write> writes_;
  bool writing_ = false;
  bool ended_ = false;
  std::string failure_;
};

struct NativeServer::Listener {
  explicit Listener(asio::io_context& context) : acceptor(context) {}
  asio::ip::tcp::acceptor acceptor;
};

NativeServer::Client::Client(bool isUSB, std::function<void(SharedBytes, std::function<void()>)> send,
                             std::function<void()> cancelTransport)
    : mode(isUSB ? ConnectionMode::usb : ConnectionMode::lan),
      usb(isUSB),
      sendBytes(std::move(send)),
      cancel(std::move(cancelTransport)) {}

std::shared_ptr<NativeServer> NativeServer::make(std::shared_ptr<DeviceRegistry> registry) {
  return make(std::move(registry), Options{});
}

std::shared_ptr<NativeServer> NativeServer::make(std::shared_ptr<DeviceRegistry> registry, Options options) {
  // Handlers hold the server only while they run. When one of them drops the
  // last reference on a thread the server waits for as it goes (its queue, a
  // USB channel's write queue, a thread of the USB bridge), a thread that owns
  // nothing of it takes the server down instead.
  return std::shared_ptr<NativeServer>(new NativeServer(std::move(registry), std::move(options)), [](NativeServer* server) {
    if (SerialQueue::onAnyQueue() || USBMuxBridge::onBridgeThread()) {
      std::thread([server] { delete server; }).detach();
    } else {
      delete server;
    }
  });
}

std::shared_ptr<DeviceRegistry> NativeServer::standardRegistry() {
  std::vector<DeviceRegistry::Recent> recent;
  for (const auto& entry : RecentDevices::all()) recent.push_back({entry.id, entry.name, entry.lastSeen});
  return DeviceRegistry::standard(UserDefaults::standard(), recent);
}

NativeServer::NativeServer(std::shared_ptr<DeviceRegistry> registry, Options options)
    : options_(std::move(options)),
      registry_(std::move(registry)),
      admission_(AdmissionPolicy::Limits{options_.maxOpenConnections, options_.maxWaitingRequests,
                                         options_.maxHandshakes, options_.maxLooks}) {
  auto stored = defaults().string(hostIDKey);
  auto canonical = stored ? DeviceRegistry::canonicalDeviceID(*stored) : std::nullopt;
  if (canonical) {
    hostID_ = *canonical;
  } else if (auto fresh = randomUUID(options_.random)) {
    hostID_ = *fresh;
    defaults().set(hostIDKey, hostID_);
  } else {
    // Nothing is stored, so the next start makes the persistent id.
    nativeTrace("random source failed: no host id stored for this run");
    hostID_ = "00000000-0000-4000-8000-000000000000";
  }
  queue_ = std::make_shared<SerialQueue>("Mirava.native");
  deliveries_ = MainDeliveries::make();
  if (auto map = defaults().value(verifiedUSBUDIDsKey); map && map->is_object()) {
    bool allText = true;
    for (const auto& [key, value] : map->items()) allText = allText && value.is_string();
    if (allText) {
      for (const auto& [key, value] : map->items()) usbUDIDs_[key] = value.get<std::string>();
    }
  }
  if (auto list = defaults().value(initializedUSBDeviceIDsKey); list && list->is_array()) {
    bool allText = true;
    for (const auto& value : *list) allText = allText && value.is_string();
    if (allText) {
      for (const auto& value : *list) initializedIDs_.insert(value.get<std::string>());
    }
  }
  usbBridge_ = std::make_unique<USBMuxBridge>(options_.usbmuxdSocket);
  macName_ = options_.macName.empty() ? machineName() : options_.macName;
  advertiser_ = options_.makeAdvertiser ? options_.makeAdvertiser() : makeAvahiAdvertiser();
}

NativeServer::~NativeServer() {
  if (heartbeat_) heartbeat_->cancel();
  // Connections and the listener belong to the queue's context: end them there
  // before the queue goes away.
  if (queue_ && !queue_->isCurrent()) {
    queue_->sync([this] {
      for (auto& [key, client] : clients_) {
        client->closing = true;
        client->cancel();
      }
      clients_.clear();
      listener_.reset();
    });
  }
  if (advertiser_) advertiser_->withdraw();
}

UserDefaults& NativeServer::defaults() const {
  return options_.defaults ? *options_.defaults : UserDefaults::standard();
}

// ---------------------------------------------------------------------------
// Lifecycle

void NativeServer::start() {
  std::weak_ptr<NativeServer> weak = weak_from_this();
  // The bridge calls this with its lock held: the server is reached through
  // its queue alone, so no reference to it is held (or dropped) under that lock.
  usbBridge_->onDevices = [weak, weakQueue = std::weak_ptr<SerialQueue>(queue_),
                           hook = options_.foreignThreadHook](const std::vector<USBMuxBridge::Device>& devices) {
    if (hook) hook();
    auto queue = weakQueue.lock();
    if (!queue) return;
    queue->async([weak, devices] {
      auto self = weak.lock();
      if (!self) return;
      {
        // The bridge's first list (often empty) and its reconnects repeat what is known.
        std::lock_guard lock(self->snapshotLock_);
        if (self->usbDeviceSnapshot_ == devices) return;
        self->usbDeviceSnapshot_ = devices;
      }
      self->deliverOnMain("usb", [](NativeServer& server) {
        if (server.onChange) server.onChange();
      });
    });
  };
  usbBridge_->onTunnel = [weak](int socket, const USBMuxBridge::Device& device, std::function<void()> done) {
    auto self = weak.lock();
    if (!self) {
      ::close(socket);
      return done;
    }
    return self->adoptUSB(socket, device, std::move(done));
  };
  usbBridge_->start();

  if (heartbeat_) heartbeat_->cancel();
  heartbeat_.reset();
  if (options_.heartbeatInterval > 0) {
    heartbeat_ = queue_->every(options_.heartbeatInterval, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->heartbeatTick();
    });
  }

  auto listener = std::make_unique<Listener>(queue_->context());
  auto error = openListener(*listener);
  if (error) {
    nativeTrace("listener failed: " + error.message());
    // Another socket (often a local outgoing connection in the ephemeral
    // range) holds the port: it is tried again until it is free.
    queue_->sync([&] {
      if (listenerRetry_) listenerRetry_->cancel();
      listenerRetry_.reset();
      if (error == asio::error::address_in_use) scheduleListenerRetry();
    });
    throw std::system_error(error);
  }
  queue_->sync([&] { installListener(std::move(listener)); });
}

std::error_code NativeServer::openListener(Listener& listener) {
  asio::error_code error;
  auto& acceptor = listener.acceptor;
  // One IPv6 socket that takes IPv4 too; plain IPv4 where the system has no IPv6.
  asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v6(), options_.port);
  acceptor.open(asio::ip::tcp::v6(), error);
  if (!error) acceptor.set_option(asio::ip::v6_only(false), error);
  if (error) {
    asio::error_code ignored;
    acceptor.close(ignored);
    endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), options_.port);
    error.clear();
    acceptor.open(asio::ip::tcp::v4(), error);
  }
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    asio::error_code ignored;
    acceptor.close(ignored);
  }
  return error;
}

void NativeServer::installListener(std::unique_ptr<Listener> listener) {
  auto stored = defaults().string(connectionModeKey);
  auto mode = stored ? fromString<ConnectionMode>(*stored) : std::nullopt;
  boundPort_ = listener->acceptor.local_endpoint().port();
  directAddress_ = currentDirectAddress();
  advertisedMode_ = mode.value_or(ConnectionMode::direct);
  listener_ = std::move(listener);
  nativeTrace("listening on port " + std::to_string(boundPort_.load()));
  advertiser_->advertise(advertisedService(advertisedMode_));
  acceptNext();
}

void NativeServer::scheduleListenerRetry() {
  listenerRetry_ = queue_->after(options_.listenerRetryInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->retryListener();
  });
}

// Server queue, every listenerRetryInterval while the port is in use; stop() cancels it.
void NativeServer::retryListener() {
  if (!listenerRetry_ || listenerRetry_->isCancelled()) return;
  auto listener = std::make_unique<Listener>(queue_->context());
  auto error = openListener(*listener);
  if (error == asio::error::address_in_use) return scheduleListenerRetry();
  listenerRetry_.reset();
  if (error) {
    nativeTrace("listener failed: " + error.message());
    deliverOnMain("error", [message = error.message()](NativeServer& server) {
      if (server.onError) server.onError(message);
    });
    return;
  }
  installListener(std::move(listener));
  deliverOnMain("listening", [](NativeServer& server) {
    if (server.onListening) server.onListening();
  });
}

void NativeServer::stop() {
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (self->listenerRetry_) self->listenerRetry_->cancel();
    if (self->listener_) {
      asio::error_code ignored;
      self->listener_->acceptor.close(ignored);
      self->listener_.reset();
      self->advertiser_->withdraw();
    }
    for (auto& [key, client] : self->clients_) {
      client->closing = true;
      client->cancel();
    }
    self->clients_.clear();
    {
      std::lock_guard lock(self->snapshotLock_);
      self->lastWiFiDrop_.reset();
    }
    self->publish();
  });
}

void NativeServer::updatePreferredMode(ConnectionMode mode) {
  if (mode == ConnectionMode::usb) return;
  queue_->async([weak = weak_from_this(), mode] {
    auto self = weak.lock();
    if (!self) return;
    self->advertisedMode_ = mode;
    if (self->listener_) self->advertiser_->advertise(self->advertisedService(mode));
  });
}

BonjourService NativeServer::advertisedService(ConnectionMode mode) const {
  auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  BonjourService service;
  service.name = "Mirava-" + hostID_;
  service.type = std::string(nativeServiceType);
  service.port = boundPort_.load() ? boundPort_.load() : options_.port;
  service.txt.emplace_back("preferredMode", bytes(toString(mode == ConnectionMode::lan ? ConnectionMode::lan : ConnectionMode::direct)));
  service.txt.emplace_back("id", bytes(hostID_));
  service.txt.emplace_back("name", bytes(prefixBytes(prefixCharacters(macName_, maxAdvertisedNameCharacters), maxTXTValueBytes)));
  if (directAddress_) service.txt.emplace_back("directIPv6", std::vector<std::uint8_t>(directAddress_->begin(), directAddress_->end()));
  return service;
}

// Re-reads the Wi-Fi direct address every 5 s and re-advertises when it changed.
void NativeServer::checkDirectAddress(double time) {
  if (time < nextAddressCheck_) return;
  nextAddressCheck_ = time + 5;
  auto address = currentDirectAddress();
  if (address == directAddress_) return;
  directAddress_ = address;
  if (listener_) advertiser_->advertise(advertisedService(advertisedMode_));
}

// ---------------------------------------------------------------------------
// Network connections

void NativeServer::acceptNext() {
  if (!listener_) return;
  listener_->acceptor.async_accept([weak = weak_from_this()](const asio::error_code& error, asio::ip::tcp::socket socket) {
    auto self = weak.lock();
    if (!self || !self->listener_) return;
    if (error == asio::error::operation_aborted) return;
    if (error) {
      // Running out of descriptors or a connection that died while queued
      // passes; the listener keeps accepting once the moment is over.
      if (error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
          error == asio::error::no_buffer_space || error == asio::error::no_memory ||
          error.value() == ENFILE) {
        nativeTrace("accept failed: " + error.message());
        self->queue_->after(0.1, [weak] {
          if (auto again = weak.lock()) again->acceptNext();
        });
        return;
      }
      nativeTrace("listener failed: " + error.message());
      self->deliverOnMain("error", [message = error.message()](NativeServer& server) {
        if (server.onError) server.onError(message);
      });
      return;
    }
    self->accept(std::make_shared<TcpConnection>(std::move(socket)));
    self->acceptNext();
  });
}

void NativeServer::accept(std::shared_ptr<TcpConnection> connection) {
  std::weak_ptr<TcpConnection> weakConnection = connection;
  // Not make_shared: the handshake deadline's weak reference would keep the
  // whole record's memory until the deadline, for every connection that
  // came and went meanwhile.
  auto client = std::shared_ptr<Client>(new Client(
      false,
      sendThrough(weakConnection),
      [weakConnection] {
        if (auto live = weakConnection.lock()) live->cancel();
      }));
  client->dropUnsent = [weakConnection] {
    if (auto live = weakConnection.lock()) live->dropUnstarted();
  };
  client->serial = ++nextSerial_;
  asio::error_code error;
  auto remote = connection->socket().remote_endpoint(error);
  if (!error) client->remoteHost = hostText(remote);
  step(*client);
  if (!makeRoom(*client)) {
    connection->cancel();
    return;
  }
  clients_[client.get()] = client;
  nativeTrace("incoming connection from " + client->remoteHost.value_or("?"));
  if (client->look) armLook(client);

  connection->socket().set_option(asio::ip::tcp::no_delay(true), error);
  std::weak_ptr<NativeServer> weakServer = weak_from_this();
  std::weak_ptr<Client> weakClient = client;
  connection->onData = [weakServer, weakClient](const Bytes& chunk) {
    auto server = weakServer.lock();
    auto live = weakClient.lock();
    if (server && live) server->receive(live, chunk);
  };
  connection->onEnd = [weakServer, key = client.get()](const std::string& failure) {
    auto server = weakServer.lock();
    if (!server) return;
    if (!failure.empty()) nativeTrace("connection failed: " + failure);
    server->remove(key);
  };

  // The connection is ready as soon as it is accepted: its mode follows from
  // the local end.
  auto local = connection->socket().local_endpoint(error);
  std::optional<LocalEndpoint> endpoint;
  if (!error) {
    LocalEndpoint value;
    value.host = local.address().to_string();
    value.port = local.port();
    if (local.address().is_v6()) value.scopeID = local.address().to_v6().scope_id();
    endpoint = value;
  }
  client->mode = networkConnectionMode(endpoint);
  nativeTrace("connection ready, mode=" + std::string(toString(client->mode)) +
              ", local=" + (error ? std::string("?") : endpointText(local)));

  handshakeDeadlines_.push_back({std::chrono::steady_clock::now() + realSeconds(options_.handshakeDeadline), client});
  if (handshakeDeadlines_.size() == 1) armHandshakeDeadline();
  connection->start();
}

// One timer for every connection's handshake deadline, armed for the
// earliest: connections that come and go by the thousand cost a few bytes
// each until their deadline, not a timer each.
void NativeServer::armHandshakeDeadline() {
  auto wait = std::chrono::duration<double>(handshakeDeadlines_.front().first - std::chrono::steady_clock::now());
  queue_->after(std::max(0.0, wait.count()), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    auto time = std::chrono::steady_clock::now();
    while (!self->handshakeDeadlines_.empty() && self->handshakeDeadlines_.front().first <= time) {
      auto live = self->handshakeDeadlines_.front().second.lock();
      self->handshakeDeadlines_.pop_front();
      if (live && self->clients_.count(live.get()) && !live->authorized && !live->pending()) live->cancel();
    }
    if (!self->handshakeDeadlines_.empty()) self->armHandshakeDeadline();
  });
}

void NativeServer::receive(const ClientPtr& client, const Bytes& chunk) {
  auto messages = client->parser.feed(chunk);
  if (!messages) {
    nativeTrace("oversized frame from " + label(*client));
    client->cancel();
    return;
  }
  // Before admission only a description and a credential are due: a peer
  // still describing itself holds at most this much, not the 8 MiB a frame
  // may have, so the places of unknown peers stay small.
  if (!client->authorized && !client->usb && client->parser.heldBytes() > maxHandshakeBytes) {
    nativeTrace("oversized handshake message from " + label(*client));
    client->cancel();
    return;
  }
  for (const auto& message : *messages) handle(message.type, message.payload, client);
}

std::function<void()> NativeServer::adoptUSB(int socket, const USBMuxBridge::Device& device, std::function<void()> done) {
  auto channel = FDChannel::make(socket, queue_);
  std::weak_ptr<FDChannel> weakChannel = channel;
  auto client = std::make_shared<Client>(
      true,
      sendThrough(weakChannel),
      // The record owns its channel.
      [channel] { channel->close(); });
  client->dropUnsent = [weakChannel] {
    if (auto live = weakChannel.lock()) live->dropUnstarted();
  };
  client->model = device.model;
  client->system = device.system();
  client->version = device.version;
  client->usbDeviceID = device.id;
  client->usbUDID = device.udid;

  std::weak_ptr<NativeServer> weakServer = weak_from_this();
  std::weak_ptr<Client> weakClient = client;
  channel->onData = [weakServer, weakClient](Bytes chunk) {
    auto server = weakServer.lock();
    auto live = weakClient.lock();
    if (server && live) server->receive(live, chunk);
  };
  channel->onClosed = [weakServer, key = client.get(), done] {
    if (auto server = weakServer.lock()) server->remove(key);
    if (done) done();
  };
  queue_->async([weakServer, client, channel] {
    auto server = weakServer.lock();
    if (!server) {
      channel->close();
      return;
    }
    client->serial = ++server->nextSerial_;
    server->clients_[client.get()] = client;
    nativeTrace("usb tunnel adopted, device " + std::to_string(client->usbDeviceID.value_or(0)));
    channel->start();
  });
  return [weakChannel] {
    if (auto live = weakChannel.lock()) live->close();
  };
}

// ---------------------------------------------------------------------------
// Helpers

void NativeServer::deliverOnMain(std::string foldKey, std::function<void(NativeServer&)> work) {
  deliveries_->post(std::move(foldKey), [weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

std::string NativeServer::label(const Client& client) const {
  std::string text = client.deviceID ? prefixCharacters(*client.deviceID, 8) : "no-id";
  text += "/" + client.name.value_or("?") + "/";
  if (client.usb) {
    text += "usb";
  } else {
    text += client.remoteHost.value_or("wifi");
  }
  return text;
}

std::string NativeServer::screenKey(const Client& client) const {
  if (client.deviceID) return *client.deviceID;
  return "anon-" + std::to_string(client.serial);
}

}  // namespace mirava
