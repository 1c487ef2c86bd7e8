#pragma once
// A small HTTP/1.1 server on 127.0.0.1 at a free port, running on its own
// serial queue, standing in for the product's web service in tests. It records
// every request and answers each from the queue of scripted replies, or with
// the default reply when that queue is empty. One request per connection.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mirava {
class SerialQueue;
}

namespace mirava::test {

class LocalWebService {
 public:
  struct Request {
    std::string method;
    std::string target;                         // path and query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Reply {
    Reply() = default;
    Reply(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {},
          double delay = 0)
        : status(status), body(std::move(body)), headers(std::move(headers)), delay(delay) {}
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    double delay = 0;  // seconds before the reply is written
  };

  LocalWebService();
  ~LocalWebService();
  LocalWebService(const LocalWebService&) = delete;
  LocalWebService& operator=(const LocalWebService&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;

  void enqueue(Reply reply);
  void setDefaultReply(Reply reply);
  std::vector<Request> requests() const;
  // Waits (up to `seconds`) until at least `count` requests have arrived.
  bool waitForRequests(std::size_t count, double seconds = 10) const;

 private:
  struct Impl;
  friend struct Impl;
  Reply nextReply();
  void record(Request request);

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<Reply> script_;
  Reply default_;
  std::vector<Request> requests_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace mirava::test
