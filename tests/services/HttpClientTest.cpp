#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "services/HttpClient.h"
#include "services/ServiceOrigin.h"
#include "support/webservice/LocalWebService.h"

namespace mirava {
namespace {

using test::LocalWebService;

HttpReply exchange(HttpClient& client, HttpRequest request) {
  std::promise<HttpReply> done;
  client.send(std::move(request), [&](HttpReply reply) { done.set_value(std::move(reply)); });
  return done.get_future().get();
}

TEST(HttpClient, SendsMethodPathHeadersAndBodyAndReturnsTheReply) {
  LocalWebService service;
  service.enqueue({201, R"({"ok":true})", {{"X-Reply", "1"}}});
  HttpClient client("Mirava.test.http");
  HttpRequest request;
  request.url = service.origin() + "/api/mac/report";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}};
  request.body = std::string(40000, 'x');  // larger than one read, no 100-continue pause
  HttpReply reply = exchange(client, request);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/mac/report");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_TRUE(seen[0].headers["authorization"] == "Bearer abc") << "authorization header differs";
  EXPECT_EQ(seen[0].body.size(), 40000u);
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
}

TEST(HttpClient, StatusesAndEmptyBodiesPassThroughAndRedirectsAreNotFollowed) {
  LocalWebService service;
  service.enqueue({204, ""});
  service.enqueue({500, "broken"});
  service.enqueue({301, "", {{"Location", service.origin() + "/elsewhere"}}});
  HttpClient client("Mirava.test.http");
  HttpRequest request;
  request.url = service.origin() + "/api/update";
  HttpReply noContent = exchange(client, request);
  EXPECT_EQ(noContent.status, 204);
  EXPECT_EQ(noContent.body, "");
  EXPECT_EQ(exchange(client, request).status, 500);
  EXPECT_EQ(exchange(client, request).status, 301);
  EXPECT_EQ(service.requests().size(), 3u);
  EXPECT_EQ(service.requests()[0].headers.count("content-type"), 0u) << "no body, no content type";
}

TEST(HttpClient, TimeOutsRefusedPortsAndOversizedRepliesFail) {
  LocalWebService service;
  service.enqueue({200, "late", {}, 2.0});
  service.enqueue({200, std::string(HttpClient::maxReplyBytes + 1, 'x')});
  HttpClient client("Mirava.test.http");
  HttpRequest request;
  request.url = service.origin() + "/api/update";
  request.timeout = 0.3;
  HttpReply late = exchange(client, request);
  EXPECT_FALSE(late.status);
  EXPECT_FALSE(late.body);
  request.timeout = 10;
  HttpReply huge = exchange(client, request);
  EXPECT_FALSE(huge.status);

  int port = service.port();
  {
    LocalWebService other;
    port = other.port();
  }
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";
  EXPECT_FALSE(exchange(client, request).status);
}

TEST(HttpClient, GoingAwayStopsATransferAtOnce) {
  LocalWebService service;
  service.enqueue({200, "late", {}, 30.0});
  std::atomic<bool> completed{false};
  {
    HttpClient client("Mirava.test.http");
    HttpRequest request;
    request.url = service.origin() + "/api/update";
    request.timeout = 60;
    client.send(request, [&](HttpReply reply) { completed = !reply.status; });
    ASSERT_TRUE(service.waitForRequests(1));
  }  // the destructor would otherwise wait out the 30 s reply
  EXPECT_TRUE(completed) << "the stopped transfer completes as a failure";
}

TEST(HttpClient, OnlyHttpsOrLoopbackHttpIsSpoken) {
  struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://updates.example.invalid/api/update", true},
      {"https://updates.example.invalid:8443/x", true},
      {"http://127.0.0.1:8080/api/update", true},
      {"http://127.1.2.3/api", true},
      {"http://[::1]:9/api", true},
      {"http://localhost:9/api", true},
      {"http://updates.example.invalid/api/update", false},
      {"http://10.0.0.1/api/update", false},
      {"http://127.0.0.1.example.invalid/api", false},
      {"http://127.0.0.256/api", false},
      {"ftp://127.0.0.1/file", false},
      {"file:///etc/passwd", false},
      {"HTTPS://updates.example.invalid/", false},
      {"https://user:secret@updates.example.invalid/", false},
      {"https:///nohost", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedURL(c.url), c.allowed) << c.url;

  HttpClient client("Mirava.test.http");
  HttpRequest request;
  request.url = "http://192.0.2.1/api/update";  // refused before any connection is tried
  HttpReply reply = exchange(client, request);
  EXPECT_FALSE(reply.status);
  request.url = std::string(defaultServiceOrigin) + "/api/update";  // never looked up
  EXPECT_FALSE(exchange(client, request).status);
}

}  // namespace
}  // namespace mirava
