#pragma once
// One HTTP request at a time over libcurl, on the client's own worker queue.
// Only https is spoken, except plain http to a loopback address (127.0.0.0/8,
// [::1], localhost); certificates are checked and redirects never followed.
// The completion runs on the worker queue; callers move to their own queue.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirava {

class SerialQueue;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  double timeout = 15;  // seconds for the whole exchange
};

// status and body are both absent when the exchange failed (refused address,
// transport error, time-out, an oversized reply); otherwise the status of the
// reply and its body, possibly empty.
struct HttpReply {
  std::optional<int> status;
  std::optional<std::string> body;
};

using HttpCompletion = std::function<void(HttpReply)>;
using HttpSend = std::function<void(HttpRequest, HttpCompletion)>;

// True for an https URL, or an http URL whose host is a loopback address.
bool allowedURL(const std::string& url);

class HttpClient {
 public:
  explicit HttpClient(std::string queueLabel);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Queues the request; the completion is always called, once, on the worker queue.
  void send(HttpRequest request, HttpCompletion completion);
  // A send function bound to this client (which must outlive it).
  HttpSend sender();

  // Replies larger than this are cut off and count as a failed exchange.
  static constexpr std::size_t maxReplyBytes = 1 << 20;

 private:
  // Set when the client goes away: a transfer under way stops at once
  // instead of holding the worker (and so the destructor) for its time-out.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace mirava
