/*
 * Sends one HTTP request through libcurl and turns its outcome into a reply. send() queues the
 * work; on the worker, perform() checks the address with allowedURL and reservedInvalid, sets up a
 * fresh curl handle, lets collect gather the body and abortWhenStopping watch the stop flag, then
 * the reply goes to the completion. Each failure along the way gives the same empty reply. The
 * stop flag is the only state the client shares with a running transfer, and the destructor sets
 * it before it gives up the queue.
 */
#include "services/HttpClient.h"

#include <curl/curl.h>

#include <cmath>
#include <mutex>

#include "platform/dispatch/SerialQueue.h"

namespace mirava {

namespace {

// curl_global_init must not run twice at once, and both allowedURL and the client's constructor
// can be the first to need it, possibly on different threads.
void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlHandle {
  CURLU* handle = curl_url();
  ~UrlHandle() { curl_url_cleanup(handle); }
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

bool loopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.a.b.c written as a dotted quad of decimal numbers.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t start = 0;
  // Running up to and including the end makes a trailing dot give an empty last part, so
  // "127.0.0.1." is refused; "127.1" ends with two parts instead of four.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string::npos) end = host.size();
    std::string part = host.substr(start, end - start);
    // The length limit comes before stoi, which would throw on a number too large for an int.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

struct Transfer {
  std::string body;
  bool oversized = false;
};

size_t collect(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  size_t bytes = size * count;
  if (transfer->body.size() + bytes > HttpClient::maxReplyBytes) {
    transfer->oversized = true;
    return 0;  // makes curl abort the transfer
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// Names under ".invalid" never resolve (RFC 6761); no lookup is sent for them.
bool reservedInvalid(const std::string& url) {
  UrlHandle parsed;
  if (!parsed.handle || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return true;
  std::string host = urlPart(parsed.handle, CURLUPART_HOST).value_or("");
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // More than 8 characters means at least one before ".invalid": "a.invalid" has 9 and matches.
  return host == "invalid" || (host.size() > 8 && host.compare(host.size() - 8, 8, ".invalid") == 0);
}

int abortWhenStopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

HttpReply perform(const HttpRequest& request, std::atomic<bool>& stopping) {
  if (!allowedURL(request.url) || reservedInvalid(request.url)) return {};
  CURL* curl = curl_easy_init();
  if (!curl) return {};
  bool secure = request.url.rfind("https://", 0) == 0;
  Transfer transfer;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip before a larger body.
  headers = curl_slist_append(headers, "Expect:");
  // Seconds become milliseconds, so 2.5 gives 2500; a zero, negative, infinite or NaN value falls
  // back to 15 seconds.
  long timeoutMs = std::isfinite(request.timeout) && request.timeout > 0 ? std::lround(request.timeout * 1000) : 15000;

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without this curl may use SIGALRM for time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!secure) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // loopback never goes through a proxy
  if (request.body) {
    // curl keeps only the pointer, so the request must outlive curl_easy_perform; the explicit
    // size lets a body hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // curl calls the progress function, and so sees the stop flag, only while progress is switched
  // on.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stopping);

  HttpReply reply;
  if (curl_easy_perform(curl) == CURLE_OK && !transfer.oversized) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status > 0) {
      reply.status = static_cast<int>(status);
      reply.body = std::move(transfer.body);
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace

bool allowedURL(const std::string& url) {
  initialiseCurl();
  UrlHandle parsed;
  if (!parsed.handle || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto scheme = urlPart(parsed.handle, CURLUPART_SCHEME);
  auto host = urlPart(parsed.handle, CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  // The host follows "//" directly ("https:///x" is no address of a host).
  std::size_t authority = scheme->size() + 3;
  if (url.size() <= authority || url[authority] == '/') return false;
  // Credentials in the address would travel with every request.
  if (urlPart(parsed.handle, CURLUPART_USER) || urlPart(parsed.handle, CURLUPART_PASSWORD)) return false;
  if (*scheme == "https" && url.rfind("https://", 0) == 0) return true;
  return *scheme == "http" && url.rfind("http://", 0) == 0 && loopbackHost(*host);
}

HttpClient::HttpClient(std::string queueLabel) : queue_(std::make_unique<SerialQueue>(std::move(queueLabel))) {
  initialiseCurl();
}

HttpClient::~HttpClient() {
  // The flag goes up first, since giving up the queue may wait for the transfer it is running.
  stopping_->store(true);
  queue_.reset();
}

void HttpClient::send(HttpRequest request, HttpCompletion completion) {
  // The closure shares ownership of the flag and does not touch the client itself.
  queue_->async([request = std::move(request), completion = std::move(completion), stopping = stopping_] {
    HttpReply reply = perform(request, *stopping);
    if (completion) completion(std::move(reply));
  });
}

HttpSend HttpClient::sender() {
  return [this](HttpRequest request, HttpCompletion completion) { send(std::move(request), std::move(completion)); };
}

}  // namespace mirava
