/*
 * Serves HTTP on a free loopback port, answering from a script of replies and keeping each request
 * for the test to look at. A connection goes through accept(), readHead(), readBody() and
 * respond(), each step started by the completion of the one before on the queue's context.
 * respond() meets the test's side in record() and nextReply(), where mutex_ guards the requests,
 * the script and the default reply. Each connection carries one request and is then closed.
 */
#include "support/webservice/LocalWebService.h"

#include <asio.hpp>

#include <chrono>
#include <sstream>

#include "platform/dispatch/SerialQueue.h"

namespace mirava::test {

namespace {

// Changes ASCII letters only, whatever the locale, so that header names can be looked up in one
// spelling.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// Handlers capture shared_from_this(), so this object lives as long as an operation is pending.
// Port 0 lets the system pick a free port, which the constructor below reads back.
struct LocalWebService::Impl : std::enable_shared_from_this<LocalWebService::Impl> {
  Impl(LocalWebService& owner, asio::io_context& context)
      : owner(owner),
        context(context),
        acceptor(std::make_unique<asio::ip::tcp::acceptor>(
            context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {}

  // Held by the handlers alone. The socket, buffers and timer must outlive the asynchronous calls
  // that use them, and the last handler to go frees them.
  struct Connection {
    explicit Connection(asio::io_context& context) : socket(context), timer(context) {}
    asio::ip::tcp::socket socket;
    asio::streambuf input;
    asio::steady_timer timer;
    std::string output;
    Request request;
  };

  LocalWebService& owner;
  asio::io_context& context;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;  // released on the queue, before it stops
  bool stopped = false;

  void accept() {
    auto connection = std::make_shared<Connection>(context);
    acceptor->async_accept(connection->socket, [self = shared_from_this(), connection](const asio::error_code& error) {
      // Destroying the acceptor cancels the pending accept with an error, which ends the chain
      // here.
      if (self->stopped || error) return;
      self->readHead(connection);
      // readHead() only starts a read, so the next client is accepted at once and a delayed reply
      // holds up no other connection.
      self->accept();
    });
  }

  void readHead(const std::shared_ptr<Connection>& connection) {
    asio::async_read_until(connection->socket, connection->input, "\r\n\r\n",
                           [self = shared_from_this(), connection](const asio::error_code& error, std::size_t size) {
      if (error) return;
      // The read may run past the blank line. size counts up to and including it, and whatever
      // follows stays in input as the start of the body.
      std::string head(asio::buffers_begin(connection->input.data()),
                       asio::buffers_begin(connection->input.data()) + static_cast<std::ptrdiff_t>(size));
      connection->input.consume(size);
      std::istringstream lines(head);
      std::string line;
      std::getline(lines, line);
      std::istringstream first(line);
      first >> connection->request.method >> connection->request.target;
      std::size_t length = 0;
      // getline() strips only the newline, so the blank line that ends the headers reads as "\r".
      while (std::getline(lines, line) && line != "\r") {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        std::string name = lower(line.substr(0, colon));
        // A header sent twice keeps its last value.
        connection->request.headers[name] = value;
        if (name == "content-length") length = std::stoul(value);
      }
      self->readBody(connection, length);
    });
  }

  void readBody(const std::shared_ptr<Connection>& connection, std::size_t length) {
    std::size_t have = connection->input.size();
    // Part of the body may have come with the head. With a length of 10 and 4 bytes here, exactly
    // 6 more are read and the second call finds all 10. Without a Content-Length the length is 0
    // and the answer goes out at once.
    if (have >= length) {
      connection->request.body.assign(asio::buffers_begin(connection->input.data()),
                                      asio::buffers_begin(connection->input.data()) + static_cast<std::ptrdiff_t>(length));
      respond(connection);
      return;
    }
    asio::async_read(connection->socket, connection->input, asio::transfer_exactly(length - have),
                     [self = shared_from_this(), connection, length](const asio::error_code& error, std::size_t) {
      if (!error) self->readBody(connection, length);
    });
  }

  void respond(const std::shared_ptr<Connection>& connection) {
    // Recorded before the reply's delay begins, so waitForRequests() can return while the client
    // is still waiting for its answer.
    owner.record(connection->request);
    Reply reply = owner.nextReply();
    std::ostringstream out;
    out << "HTTP/1.1 " << reply.status << " " << reasonPhrase(reply.status) << "\r\n";
    for (const auto& [name, value] : reply.headers) out << name << ": " << value << "\r\n";
    // HTTP allows no body with 204 and 304, so a body set on such a reply is not sent.
    if (reply.status != 204 && reply.status != 304) out << "Content-Length: " << reply.body.size() << "\r\n";
    out << "Connection: close\r\n\r\n";
    if (reply.status != 204 && reply.status != 304) out << reply.body;
    // Kept in the connection because async_write() does not copy the bytes it is given.
    connection->output = out.str();
    // The delay is in seconds and may be a fraction: 0.25 waits 250 ms. A delay of 0 still passes
    // through the timer.
    connection->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(reply.delay)));
    connection->timer.async_wait([self = shared_from_this(), connection](const asio::error_code& error) {
      if (error || self->stopped) return;
      asio::async_write(connection->socket, asio::buffer(connection->output),
                        [connection](const asio::error_code&, std::size_t) {
        // The client may have closed first; taking the error code keeps shutdown() and close()
        // from throwing.
        asio::error_code ignored;
        connection->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        connection->socket.close(ignored);
      });
    });
  }
};

LocalWebService::LocalWebService() : queue_(std::make_unique<SerialQueue>("Mirava.test.webservice")) {
  queue_->sync([this] {
    // accept() cannot be called from Impl's constructor, as shared_from_this() needs a shared_ptr
    // that already owns the object.
    impl_ = std::make_shared<Impl>(*this, queue_->context());
    port_ = impl_->acceptor->local_endpoint().port();
    impl_->accept();
  });
}

LocalWebService::~LocalWebService() {
  queue_->sync([this] {
    // Set before the acceptor goes, so that handlers still to run start no new accept or write.
    // The acceptor belongs to the queue's context and so must be gone before the queue is.
    impl_->stopped = true;
    impl_->acceptor.reset();
  });
  queue_.reset();  // drops the connections still open
  impl_.reset();
}

std::string LocalWebService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LocalWebService::enqueue(Reply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void LocalWebService::setDefaultReply(Reply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

std::vector<LocalWebService::Request> LocalWebService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool LocalWebService::waitForRequests(std::size_t count, double seconds) const {
  std::unique_lock lock(mutex_);
  // Counts all requests since construction, not new ones: after two, waiting for a third takes a
  // count of 3. Returns at once if enough are there, and false when the time runs out.
  return arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return requests_.size() >= count; });
}

LocalWebService::Reply LocalWebService::nextReply() {
  std::lock_guard lock(mutex_);
  // Scripted replies are used once each, in the order queued; the default is copied and can be
  // given again and again.
  if (script_.empty()) return default_;
  Reply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

void LocalWebService::record(Request request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  // Notified after the lock is released, so a woken waiter need not block on it straight away.
  arrived_.notify_all();
}

}  // namespace mirava::test
