#include "browser/DisplayServer.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include <asio.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "browser/DomainError.h"
#include "browser/HttpRequest.h"
#include "browser/ResourcePath.h"
#include "model/AppLanguage.h"
#include "platform/Clock.h"
#include "platform/EvictionChoice.h"
#include "platform/Random.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SerialQueue.h"
#include "screens/DisplaySystem.h"

namespace mirava {

namespace {

using asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view plainText = "text/plain; charset=utf-8";

// 128 bits from the kernel's secure random source, as 32 lowercase hex digits.
// Empty when the kernel cannot supply them; an empty token matches no request.
std::string makeToken() { return secureRandomHex(16).value_or(std::string()); }

// Compares without an early exit, so the time taken tells nothing about how
// much of a guess was right.
bool tokenMatches(std::string_view given, std::string_view expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return magnitude == std::uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::string statusDocument(const FrameStore::Snapshot& snapshot, FrameStore::Size size, bool permission) {
  auto boolean = [](bool value) { return value ? "true" : "false"; };
  return std::string("{\"displayID\":") + std::to_string(snapshot.displayID) +
         ",\"frameCount\":" + std::to_string(snapshot.number) +
         ",\"frameBytes\":" + std::to_string(snapshot.jpeg ? snapshot.jpeg->size() : 0) +
         ",\"width\":" + std::to_string(size.width) + ",\"height\":" + std::to_string(size.height) +
         ",\"viewerActive\":" + boolean(snapshot.viewerActive) +
         ",\"capturePermission\":" + boolean(permission) + "}";
}

JpegBytes bytesOf(std::string text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

JpegBytes readPage(const std::optional<std::string>& configured) {
  const auto path = configured ? configured : resourcePath("viewer.html");
  std::error_code ignored;
  if (!path || !std::filesystem::exists(*path, ignored)) {
    throw DomainError("Mirava", 2, L("The browser viewer is missing. Please reinstall Mirava.", "接收页面缺失，请重新构建应用。"));
  }
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), *path);
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 65536> chunk;
  for (;;) {
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), *path);
    }
    if (count == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + count);
  }
  ::close(fd);
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

// Everything the queue touches. Handlers hold it weakly, so once the server
// has let go of it no more work starts.
struct DisplayServer::Core : std::enable_shared_from_this<Core> {
  struct Connection {
    explicit Connection(asio::io_context& context) : socket(context), lifetime(context), poll(context) {}
    std::uint64_t id = 0;
    tcp::socket socket;
    asio::steady_timer lifetime;
    asio::steady_timer poll;
    std::string buffer;
    std::array<char, maxHeadBytes> chunk{};
    std::string remoteHost;
    bool headComplete = false;
    bool closed = false;
    // Whether any byte has arrived, and the sequence number of the last chunk.
    bool spoke = false;
    std::uint64_t heard = 0;
    // The sequence number of the moment its long poll began to wait.
    std::optional<std::uint64_t> waitingSince;
    SteadyTime acceptedAt;
    // A response is being written; no other may follow.
    bool answered = false;
    // Answered early to make room: it no longer counts as a place taken.
    bool yielding = false;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  Core(SerialQueue& queue, std::shared_ptr<FrameStore> store, JpegBytes page, std::function<bool()> permission)
      : queue(queue), store(std::move(store)), page(std::move(page)), capturePermission(std::move(permission)),
        viewerToken(makeToken()) {}

  SerialQueue& queue;
  const std::shared_ptr<FrameStore> store;
  const JpegBytes page;
  const std::function<bool()> capturePermission;

  mutable std::mutex tokenLock;
  std::string viewerToken;

  std::unique_ptr<tcp::acceptor> listener;
  std::map<std::uint64_t, ConnectionPtr> clients;
  std::uint64_t nextID = 1;
  std::uint64_t nextSequence = 0;
  // Network groups whose long poll was answered early to make room, and when.
  std::map<std::string, SteadyTime> answeredEarly;
  // Prefixes and addresses whose unfinished heads gave way lately: a peer
  // that renews its heads as fast as they go would otherwise push out a
  // viewer whose request is still crossing a slow link.
  YieldHistory headsByPrefix{60.0, 1024};
  YieldHistory headsByAddress{60.0, 1024, networkGroup};
  std::function<void(std::uint16_t)> ready;
  std::function<void(std::string)> failed;

  std::string token() const {
    std::lock_guard guard(tokenLock);
    return viewerToken;
  }

  void accept() {
    if (!listener) return;
    listener->async_accept(queue.context(), [weak = weak_from_this()](const asio::error_code& error, tcp::socket socket) {
      auto self = weak.lock();
      if (!self) {
        asio::error_code ignored;
        socket.close(ignored);
        return;
      }
      self->accepted(error, std::move(socket));
    });
  }

  void accepted(const asio::error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !listener) return;
    if (error) {
      // A peer that gave up before it was accepted is not a listener failure.
      if (error == asio::error::connection_aborted) return accept();
      // Out of descriptors or memory for a moment: pause instead of failing
      // (or spinning), then accept again.
      if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
          error == asio::error::no_memory || error.value() == ENFILE) {
        queue.after(0.1, [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->accept();
        });
        return;
      }
      failed(error.message());
      return;
    }
    admit(std::move(socket));
    accept();
  }

  std::size_t placesTaken() const {
    std::size_t taken = 0;
    for (const auto& [id, connection] : clients) taken += !connection->yielding;
    return taken;
  }

  void admit(tcp::socket socket) {
    asio::error_code ignored;
    if (placesTaken() >= maxConnections) {
      // Sockets that never finish a request, and long polls that only wait,
      // must not keep viewers out.
      auto victim = evictionCandidate();
      if (!victim) {
        socket.close(ignored);
        return;
      }
      giveWay(*victim);
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(queue.context());
    const auto remote = socket.remote_endpoint(ignored);
    if (!ignored) connection->remoteHost = remote.address().to_string();
    connection->socket = std::move(socket);
    connection->id = nextID++;
    connection->heard = ++nextSequence;
    connection->acceptedAt = std::chrono::steady_clock::now();
    clients.emplace(connection->id, connection);
    connection->lifetime.expires_after(seconds(connectionLifetime));
    connection->lifetime.async_wait([weak = weak_from_this(), weakConnection = std::weak_ptr(connection)](
                                        const asio::error_code& error) {
      if (error) return;
      auto self = weak.lock();
      auto connection = weakConnection.lock();
      if (self && connection) self->cancel(*connection);
    });
    read(connection);
  }

  // A waiting long poll is answered as its deadline would answer it; any
  // other connection is closed without a response.
  void giveWay(Connection& connection) {
    connection.yielding = true;
    if (!connection.headComplete) {
      const double now = uptimeClock();
      headsByPrefix.add(connection.remoteHost, now);
      headsByAddress.add(connection.remoteHost, now);
    }
    if (connection.waitingSince) {
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(answeredEarly, [&](const auto& entry) { return now - entry.second >= seconds(pollRespite); });
      answeredEarly[networkGroup(connection.remoteHost)] = now;
      return send(clients.at(connection.id), "204 No Content", plainText, {}, nullptr);
    }
    cancel(connection);
  }

  // Which connections give way first: heads still incomplete after
  // headGrace (one that sent nothing first, then the one whose bytes came
  // longest ago); then long polls, the one waiting longest first; then heads
  // that are still young, first of the prefix (then the address) whose heads
  // gave way most often lately, then the oldest (a new request's bytes may
  // not have been read yet); last the polls of a client whose poll was answered
  // early within pollRespite, so that no page spins while anything else can
  // give way. Within a rank, one from the network group holding the most.
  int evictionRank(const Connection& connection, SteadyTime now) const {
    if (connection.answered) return -1;
    if (!connection.headComplete) return now - connection.acceptedAt >= seconds(headGrace) ? 0 : 2;
    if (!connection.waitingSince) return -1;
    auto early = answeredEarly.find(networkGroup(connection.remoteHost));
    return early != answeredEarly.end() && now - early->second < seconds(pollRespite) ? 3 : 1;
  }

  ConnectionPtr evictionCandidate() const {
    const auto now = std::chrono::steady_clock::now();
    std::vector<ConnectionPtr> ranked[4];
    for (const auto& [id, connection] : clients) {
      const int rank = evictionRank(*connection, now);
      if (rank >= 0) ranked[rank].push_back(connection);
    }
    for (int rank = 0; rank < 4; ++rank) {
      if (ranked[rank].empty()) continue;
      const double seconds = uptimeClock();
      return evictionChoice(
          ranked[rank], [](const ConnectionPtr& c) { return c->remoteHost; },
          [&, rank](const ConnectionPtr& c, const std::string&) {
            // Smallest first: a larger count must come first, hence inverted.
            using Key = std::tuple<bool, std::size_t, std::size_t, std::uint64_t>;
            if (rank == 2) {
              return Key{false, ~headsByPrefix.count(c->remoteHost, seconds),
                         ~headsByAddress.count(c->remoteHost, seconds), c->id};
            }
            const bool polling = c->waitingSince.has_value();
            return Key{c->spoke, 0, 0, polling ? *c->waitingSince : c->heard};
          });
    }
    return nullptr;
  }

  // No network group holds more than half the places with long polls: its
  // poll waiting longest is answered at once.
  void limitWaitingPolls(const Connection& newest) {
    const std::string group = networkGroup(newest.remoteHost);
    std::size_t count = 0;
    ConnectionPtr oldest;
    for (const auto& [id, connection] : clients) {
      if (!connection->waitingSince || connection->answered || networkGroup(connection->remoteHost) != group) continue;
      ++count;
      if (!oldest || *connection->waitingSince < *oldest->waitingSince) oldest = connection;
    }
    if (count <= maxConnections / 2 || !oldest || oldest.get() == &newest) return;
    giveWay(*oldest);
  }

  void read(const ConnectionPtr& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->chunk),
        [weak = weak_from_this(), connection](const asio::error_code& error, std::size_t count) {
          auto self = weak.lock();
          if (!self) {
            asio::error_code ignored;
            connection->socket.close(ignored);
            return;
          }
          self->receive(connection, error, count);
        });
  }

  // One completed read: the end of the head is the first blank line.
  void receive(const ConnectionPtr& connection, const asio::error_code& error, std::size_t count) {
    if (connection->closed) return;
    if (error) return cancel(*connection);  // includes the peer finishing before a blank line
    connection->spoke = true;
    connection->heard = ++nextSequence;
    connection->buffer.append(connection->chunk.data(), count);
    if (connection->buffer.size() > maxHeadBytes) return cancel(*connection);
    if (auto end = httpHeadEnd(connection->buffer)) {
      connection->headComplete = true;
      return respond(connection, std::string_view(connection->buffer).substr(0, *end));
    }
    read(connection);
  }

  void cancel(Connection& connection) {
    if (connection.closed) return;
    connection.closed = true;
    asio::error_code ignored;
    connection.socket.close(ignored);
    connection.lifetime.cancel();
    connection.poll.cancel();
    clients.erase(connection.id);
  }

  void cancelAll() {
    auto open = std::move(clients);
    clients.clear();
    for (auto& [id, connection] : open) cancel(*connection);
  }

  // Closes the listener and every connection.
  void close() {
    if (listener) {
      asio::error_code ignored;
      listener->close(ignored);
      listener.reset();
    }
    cancelAll();
  }

  void respond(const ConnectionPtr& connection, std::string_view head) {
    const auto request = parseHttpRequest(head);
    if (!request) return send(connection, "400 Bad Request", plainText, {}, nullptr);
    if (request->version != "HTTP/1.1" && request->version != "HTTP/1.0") {
      return send(connection, "505 HTTP Version Not Supported", plainText, {}, nullptr);
    }
    const auto given = request->value("token");
    if (!given || !tokenMatches(*given, token())) {
      const auto text = L("This link has expired. Scan the QR code in Mirava on your computer again.",
                          "连接链接已失效，请重新扫描电脑上 Mirava 中的二维码。");
      return send(connection, "403 Forbidden", plainText, {}, bytesOf(text));
    }
    const std::string& path = request->path;
    if (path == "/") return send(connection, "200 OK", "text/html; charset=utf-8", {}, page);
    if (path == "/frame.jpg") {
      const auto deadline = std::chrono::steady_clock::now() + seconds(pollWait);
      return serveFrame(connection, token(), request->value("after"), deadline);
    }
    if (path == "/viewed") {
      if (const auto frame = request->value("frame")) {
        if (const auto number = parseDecimal(*frame)) store->confirmDisplayed(*number);
      }
      return send(connection, "204 No Content", plainText, {}, nullptr);
    }
    if (path == "/status") {
      const auto snapshot = store->snapshot(false);
      const auto size = store->streamSize();
      const bool permission = capturePermission();
      return send(connection, "200 OK", "application/json", {}, bytesOf(statusDocument(snapshot, size, permission)));
    }
    send(connection, "404 Not Found", plainText, {}, nullptr);
  }

  // One step of the long poll; re-checks the store every 5 ms until the deadline.
  void serveFrame(const ConnectionPtr& connection, const std::string& pollToken, const std::optional<std::string>& after,
                  SteadyTime deadline) {
    if (connection->closed || connection->answered) return;
    if (token() != pollToken) return cancel(*connection);
    const auto snapshot = store->snapshot(true);
    if (!snapshot.jpeg) return send(connection, "503 Service Unavailable", plainText, {}, nullptr);
    const std::string number = std::to_string(snapshot.number);
    if (!after || *after != number) {
      const std::string extra =
          "X-Frame-Id: " + number + "\r\n" + "X-Source-Id: " + std::to_string(snapshot.generation) + "\r\n";
      return send(connection, "200 OK", "image/jpeg", extra, snapshot.jpeg);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return send(connection, "204 No Content", plainText, {}, nullptr);
    }
    if (!connection->waitingSince) {
      connection->waitingSince = ++nextSequence;
      limitWaitingPolls(*connection);
    }
    connection->poll.expires_after(seconds(pollStep));
    connection->poll.async_wait([weak = weak_from_this(), connection, pollToken, after, deadline](
                                    const asio::error_code& error) {
      auto self = weak.lock();
      if (error || !self) return;
      self->serveFrame(connection, pollToken, after, deadline);
    });
  }

  // Writes the whole response at once, then closes the connection.
  void send(const ConnectionPtr& connection, std::string_view status, std::string_view type, std::string_view extra,
            JpegBytes body) {
    connection->answered = true;
    connection->poll.cancel();
    const std::size_t length = body ? body->size() : 0;
    auto head = std::make_shared<std::string>();
    head->append("HTTP/1.1 ").append(status);
    head->append("\r\nContent-Type: ").append(type);
    head->append("\r\nContent-Length: ").append(std::to_string(length));
    head->append(
        "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\n");
    head->append(extra).append("\r\n");
    std::array<asio::const_buffer, 2> buffers{asio::buffer(*head),
                                              body ? asio::buffer(*body) : asio::const_buffer()};
    asio::async_write(connection->socket, buffers,
                      [weak = weak_from_this(), connection, head, body](const asio::error_code&, std::size_t) {
                        asio::error_code ignored;
                        connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
                        if (auto self = weak.lock()) {
                          self->cancel(*connection);
                        } else {
                          connection->socket.close(ignored);
                        }
                      });
  }
};

DisplayServer::DisplayServer(std::shared_ptr<FrameStore> store) : DisplayServer(std::move(store), Options{}) {}

DisplayServer::DisplayServer(std::shared_ptr<FrameStore> store, Options options) {
  auto page = readPage(options.pagePath);
  if (!options.capturePermission) options.capturePermission = [] { return displaySystem().captureAccess(); };
  queue_ = std::make_unique<SerialQueue>("Mirava.http");
  core_ = std::make_shared<Core>(*queue_, std::move(store), std::move(page), std::move(options.capturePermission));
  self_ = std::make_shared<DisplayServer*>(this);
  std::weak_ptr<DisplayServer*> weak = self_;
  core_->ready = [weak](std::uint16_t port) {
    mainQueue().async([weak, port] {
      if (auto self = weak.lock()) (*self)->listenerReady(port);
    });
  };
  core_->failed = [weak](std::string description) {
    mainQueue().async([weak, description = std::move(description)] {
      if (auto self = weak.lock()) (*self)->listenerFailed(description);
    });
  };
}

DisplayServer::~DisplayServer() {
  self_.reset();
  queue_->sync([core = core_] { core->close(); });
  core_.reset();
  queue_.reset();
}

void DisplayServer::start() {
  auto listener = std::make_unique<tcp::acceptor>(queue_->context());
  asio::error_code error;
  // Every interface: a dual-stack IPv6 socket, or IPv4 alone where IPv6 is off.
  listener->open(tcp::v6(), error);
  if (!error) {
    listener->set_option(asio::ip::v6_only(false), error);
    if (!error) listener->bind(tcp::endpoint(tcp::v6(), 0), error);
    if (error) listener->close();
  }
  if (error) {
    error.clear();
    listener->open(tcp::v4(), error);
    if (!error) listener->bind(tcp::endpoint(tcp::v4(), 0), error);
  }
  if (!error) listener->listen(asio::socket_base::max_listen_connections, error);
  tcp::endpoint local;
  if (!error) local = listener->local_endpoint(error);
  if (error) throw std::system_error(error);
  const std::uint16_t port = local.port();
  queue_->async([core = core_, listener = std::shared_ptr<tcp::acceptor>(std::move(listener)), port]() mutable {
    core->listener = std::make_unique<tcp::acceptor>(std::move(*listener));
    core->accept();
    core->ready(port);
  });
}

void DisplayServer::stop() {
  queue_->async([core = core_] { core->close(); });
}

void DisplayServer::disconnectViewers() {
  queue_->sync([core = core_] {
    {
      std::lock_guard guard(core->tokenLock);
      core->viewerToken = makeToken();
    }
    core->cancelAll();
    core->store->disconnectViewer();
  });
}

std::string DisplayServer::token() const { return core_->token(); }

void DisplayServer::listenerReady(std::uint16_t port) {
  port_ = port;
  if (onReady) onReady();
}

void DisplayServer::listenerFailed(const std::string& description) {
  port_.reset();
  if (onError) onError(description);
}

}  // namespace mirava
