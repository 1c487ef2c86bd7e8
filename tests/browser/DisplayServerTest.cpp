/*
 * Starts a DisplayServer on a loopback port and compares its HTTP answers byte for byte, then
 * checks how it shares out its connection places under load. The fixture joins the server to a
 * FrameStore, which the tests fill directly, and to a ManualQueue, whose work runs when the test
 * thread pumps it; requests are answered without that pumping. Every accepted request carries the
 * server's current token, which disconnectViewers replaces. The load comes from helper threads
 * that bind their clients to different 127.x addresses, because the server weighs connections by
 * where they come from.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <optional>
#include <string>
#include <future>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "browser/DisplayServer.h"
#include "browser/DomainError.h"
#include "browser/LoopbackClient.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/ManualQueue.h"
#include "support/TempDir.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
// Clang tells of its sanitizers through __has_feature, GCC through __SANITIZE_ADDRESS__ below. The
// #if nests inside the defined() test because a compiler without __has_feature could not parse the
// call. Both definitions are identical, so meeting both is allowed.
#define MIRAVA_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MIRAVA_SANITIZED 1
#endif
#ifdef MIRAVA_SANITIZED
// As a constant rather than a macro it can be tested with a plain if, so the code behind it
// compiles in every build.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
using test::fetch;
using test::LoopbackClient;

const std::string pageText = "<!DOCTYPE html><title>viewer</title>";
const std::string expiredEnglish = "This link has expired. Scan the QR code in Mirava on your computer again.";
const std::string expiredChinese = "连接链接已失效，请重新扫描电脑上 Mirava 中的二维码。";

// Builds the whole reply, headers in their exact order, since the tests compare complete strings.
// `extra` holds whole header lines, each with its own line end, because the blank line that closes
// the head follows it directly. Content-Length counts bytes, not characters, which matters for the
// Chinese text.
std::string response(const std::string& status, const std::string& type, const std::string& body,
                     const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
         "Referrer-Policy: no-referrer\r\n" +
         extra + "\r\n" + body;
}

// The bodiless answers still carry a text type and Content-Length: 0, the 204 included.
std::string empty(const std::string& status) { return response(status, "text/plain; charset=utf-8", ""); }

std::string request(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class DisplayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setMainQueue(main);
    UserDefaults::setStandard(defaults);
    // The page must exist before the server is made, because the constructor throws without it.
    // The temporary stream is closed, and so flushed, at the end of this statement.
    std::ofstream(pagePath()) << pageText;
    server = makeServer();
    // Set before start(), so the first report of readiness is counted.
    server->onReady = [this] { ++readyCalls; };
    EXPECT_EQ(server->port(), std::nullopt);
    server->start();
    port = waitForPort();
  }

  void TearDown() override {
    // The server goes first, while the main queue and the defaults it was set up with are still in
    // place.
    server.reset();
    setMainQueue(nullptr);
    UserDefaults::setStandard(nullptr);
  }

  std::string pagePath() const { return dir.file("viewer.html"); }

  std::unique_ptr<DisplayServer> makeServer() {
    // The callback reads the flag when it is called, so a test can change the permission after the
    // server is built.
    return std::make_unique<DisplayServer>(store, DisplayServer::Options{pagePath(), [this] { return permission.load(); }});
  }

  // Pumps the main queue for up to 5000 rounds with 1 ms pauses until the server has a port. Gives
  // 0 if none came, which no listening server reports.
  std::uint16_t waitForPort() {
    for (int i = 0; i < 5000 && !server->port(); ++i) {
      main->runPending();
      if (!server->port()) std::this_thread::sleep_for(1ms);
    }
    return server->port().value_or(0);
  }

  // Asks for the token anew at each call, so requests built after disconnectViewers() carry the
  // new one.
  std::string tokenQuery() const { return "?token=" + server->token(); }
  // fetch gives no value while the connection stays open and an empty string when it closed
  // without a byte. The placeholder keeps the two apart in a failed comparison.
  std::string get(const std::string& target) { return fetch(port, request(target)).value_or("<still open>"); }

  // Opens a visit and stores one picture of a 4 x 2 source; returns its generation.
  std::int64_t storePicture(const std::string& bytes) {
    store->snapshot(true);
    // setDisplay starts a new source and returns its generation. The picture is stored under that
    // number, and /frame.jpg sends the same number as X-Source-Id.
    const auto generation = store->setDisplay(7, 4, 2);
    store->update(std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()), generation);
    return generation;
  }

  std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>();
  std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
  test::TempDir dir;
  std::shared_ptr<FrameStore> store = std::make_shared<FrameStore>();
  // Atomic because the test thread writes it while the server may read it on a thread of its own.
  std::atomic<bool> permission{false};
  // Declared after the store, the directory and the flag, so it is destroyed before them even
  // without TearDown.
  std::unique_ptr<DisplayServer> server;
  std::uint16_t port = 0;
  int readyCalls = 0;
};

TEST_F(DisplayServerTest, ReportsReadyOnTheMainQueueWithASystemChosenPort) {
  EXPECT_NE(port, 0);
  EXPECT_EQ(readyCalls, 1);
}

TEST_F(DisplayServerTest, RoutesAnswerWithTheirExactBytes) {
  struct Case {
    std::string target;
    std::string expected;
  };
  const std::string t = tokenQuery();
  const std::string statusBody =
      R"({"displayID":0,"frameCount":0,"frameBytes":0,"width":0,"height":0,"viewerActive":false,"capturePermission":false})";
  // The order matters: asking for /frame.jpg starts a visit, after which viewerActive would be
  // true, so /status is asked before it. The paths are matched exactly: a trailing slash, a
  // doubled slash or /index.html gives 404.
  const std::vector<Case> cases{
      {"/" + t, response("200 OK", "text/html; charset=utf-8", pageText)},
      {"/status" + t, response("200 OK", "application/json", statusBody)},
      {"/viewed" + t, empty("204 No Content")},
      {"/viewed" + t + "&frame=1", empty("204 No Content")},
      {"/frame.jpg" + t, empty("503 Service Unavailable")},
      {"/nothing" + t, empty("404 Not Found")},
      {"/status/" + t, empty("404 Not Found")},
      {"/frame.jpg/" + t, empty("404 Not Found")},
      {"//" + t, empty("404 Not Found")},
      {"/index.html" + t, empty("404 Not Found")},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.target), c.expected) << c.target;
}

TEST_F(DisplayServerTest, BadRequestLinesGet400) {
  const std::string t = tokenQuery();
  // Each line carries the valid token, so the 400 comes from its form alone: another method, a
  // lower-case method, a target without its leading slash, no version, a broken escape, and a
  // fourth piece. Another method gets 400 here too, not 405.
  for (const std::string& line : {"POST /" + t + " HTTP/1.1", "get /" + t + " HTTP/1.1", "GET status" + t + " HTTP/1.1",
                                  "GET /" + t, "GET /%zz" + t + " HTTP/1.1", "GET /" + t + " HTTP/1.1 extra"}) {
    EXPECT_EQ(fetch(port, line + "\r\n\r\n").value_or("<open>"), empty("400 Bad Request")) << line;
  }
  // The first 15 characters are exactly "HTTP/1.1 200 OK"; the body is of no interest here.
  EXPECT_EQ(fetch(port, "GET    /status" + t + "    HTTP/1.1\r\n\r\n").value_or("").substr(0, 15), "HTTP/1.1 200 OK")
      << "extra spaces between the pieces are dropped";
}

TEST_F(DisplayServerTest, HeadsEndAtABlankLineOfEitherLineEnd) {
  const std::string line = "GET /status" + tokenQuery() + " HTTP/1.1";
  for (const char* rest : {"\r\nHost: x\r\n\r\n", "\nHost: x\n\n", "\r\nHost: x\n\r\n", "\n\n"}) {
    // The failure text names the ending by its length, 13, 10, 12 or 2, since line ends would not
    // show in the output. A head not recognised as complete leaves the connection open and gives
    // "<open>" after 5 s.
    EXPECT_EQ(fetch(port, line + rest, 5.0).value_or("<open>").substr(0, 15), "HTTP/1.1 200 OK") << std::string(rest).size();
  }
}

TEST_F(DisplayServerTest, VersionsOtherThanHTTP10And11Get505) {
  const std::string target = "/status" + tokenQuery();
  for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
    EXPECT_EQ(fetch(port, "GET " + target + " " + version + "\r\n\r\n").value_or("").substr(0, 15), "HTTP/1.1 200 OK")
        << version;
  }
  // The version is compared with its case, and an unknown protocol name gets 505 as well, not 400.
  for (const char* version : {"HTTP/9.9", "HTTP/2.0", "HTTP/1.2", "http/1.1", "SPDY/3"}) {
    EXPECT_EQ(fetch(port, "GET " + target + " " + version + "\r\n\r\n").value_or("<open>"),
              empty("505 HTTP Version Not Supported"))
        << version;
  }
}

TEST_F(DisplayServerTest, OnlyTheExactTokenAsFirstTokenItemIsAccepted) {
  const std::string token = server->token();
  std::string upper = token;
  // toupper needs a value in the range of unsigned char; a negative char would be undefined
  // behaviour.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The two hex digits of a character for a percent escape: '7' is 0x37 and gives "37", so "%37"
  // stands for it in the query.
  auto hex = [](char c) {
    const char digits[] = "0123456789ABCDEF";
    return std::string{digits[(c >> 4) & 15], digits[c & 15]};
  };
  std::string lastWrong = token;
  // Swaps the last digit for another valid one, so the value keeps its length and alphabet and is
  // wrong in a single place.
  lastWrong.back() = lastWrong.back() == '0' ? '1' : '0';
  const std::string refused = response("403 Forbidden", "text/plain; charset=utf-8", expiredEnglish);
  struct Case {
    std::string query;
    bool accepted;
  };
  // The first item named token decides: a wrong one before the right one is refused, a wrong one
  // after it does no harm, and other items may come before. The name is matched with its case.
  // Values are unescaped before the comparison, so the token with its first character escaped is
  // accepted, while "%61" is just a one-letter wrong token.
  const std::vector<Case> cases{
      {"", false},
      {"?", false},
      {"?token", false},
      {"?token=", false},
      {"?token=" + upper, false},
      {"?token=" + lastWrong, false},
      {"?token=" + token.substr(0, 31), false},
      {"?token=" + token + "0", false},
      {"?Token=" + token, false},
      {"?token=x&token=" + token, false},
      {"?token=" + token + "&token=x", true},
      {"?after=1&token=" + token, true},
      {"?token=%61", false},
      {"?token=%" + hex(token[0]) + token.substr(1), true},
  };
  for (const auto& c : cases) {
    const std::string reply = get("/status" + c.query);
    if (c.accepted) {
      EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << c.query;
    } else {
      EXPECT_EQ(reply, refused) << c.query;
    }
  }
  // The language is looked up for each refusal, so the running server switches its text without a
  // restart.
  defaults->set("appLanguage", "zh-Hans");
  EXPECT_EQ(get("/"), response("403 Forbidden", "text/plain; charset=utf-8", expiredChinese));
}

TEST_F(DisplayServerTest, TokensAreFreshSecretsOf128Bits) {
  // 32 hex digits of 4 bits each make the 128 bits.
  const std::regex form("[0-9a-f]{32}");
  // This server is not started: the token is there from construction on.
  auto other = makeServer();
  EXPECT_TRUE(std::regex_match(server->token(), form));
  EXPECT_TRUE(std::regex_match(other->token(), form));
  EXPECT_NE(server->token(), other->token());
}

TEST_F(DisplayServerTest, StatusDocumentReadsTheStoreWithoutStartingAVisit) {
  // Stored without snapshot(true), so no visit is open and viewerActive stays false until one is
  // opened below.
  const auto generation = store->setDisplay(7, 1536, 1152);
  // Five bytes of 0xff are no JPEG; the status gives their count, 5, without decoding them.
  store->update(std::make_shared<const std::vector<std::uint8_t>>(5, 0xff), generation);
  permission = true;
  EXPECT_EQ(get("/status" + tokenQuery()),
            response("200 OK", "application/json",
                     R"({"displayID":7,"frameCount":1,"frameBytes":5,"width":1536,"height":1152,"viewerActive":false,"capturePermission":true})"));
  // Asking for the status must not count as viewing, or a mere status check would show a viewer as
  // active.
  EXPECT_EQ(store->activeVisit(), std::nullopt);
  store->snapshot(true);
  const auto reply = get("/status" + tokenQuery());
  EXPECT_NE(reply.find(R"("viewerActive":true)"), std::string::npos) << reply;
}

TEST_F(DisplayServerTest, ViewedConfirmsOnlyADecimalFrameOfTheCurrentSource) {
  struct Case {
    // A function rather than a text, because each case stores a frame of its own and the number is
    // known only then.
    std::function<std::string(std::int64_t)> query;  // from the newest frame's number
    bool confirms;
  };
  auto frame = [](std::int64_t offset) {
    return [offset](std::int64_t n) { return "&frame=" + std::to_string(n + offset); };
  };
  auto fixed = [](std::string text) { return [text](std::int64_t) { return text; }; };
  // A number confirms when it is a whole decimal and exactly the newest frame's: one lower or
  // higher does not. Twenty nines lie above the largest 64-bit value, 9223372036854775807, and are
  // refused, not wrapped. "%2B" unescapes to a plus sign, which is taken as the number's sign.
  const std::vector<Case> cases{
      {fixed(""), false},         {fixed("&frame"), false},     {fixed("&frame="), false},
      {fixed("&frame=one"), false}, {fixed("&frame=1.0"), false}, {fixed("&frame=99999999999999999999"), false},
      {frame(-1), false},         {frame(+1), false},           {frame(0), true},
      {[](std::int64_t n) { return "&frame=%2B" + std::to_string(n); }, true},
  };
  for (const auto& c : cases) {
    storePicture("jpeg");  // a new source with one frame, numbered after the earlier ones
    const std::string query = c.query(store->snapshot(false).number);
    // The answer is 204 whether or not the frame was confirmed, so the store has to be asked for
    // the difference.
    EXPECT_EQ(get("/viewed" + tokenQuery() + query), empty("204 No Content")) << query;
    EXPECT_EQ(store->hasDisplayedFrame(), c.confirms) << query;
  }
}

TEST_F(DisplayServerTest, FramePollDeliversTheNewestPictureAtOnce) {
  const auto generation = storePicture("JPEGBYTES");
  // The first picture of a fresh store has number 1; the source number is whatever setDisplay
  // returned.
  const std::string extra = "X-Frame-Id: 1\r\nX-Source-Id: " + std::to_string(generation) + "\r\n";
  const std::string expected = response("200 OK", "image/jpeg", "JPEGBYTES", extra);
  EXPECT_EQ(get("/frame.jpg" + tokenQuery()), expected);
  // The poll waits when `after` names the newest frame. 0 differs from 1, so the picture comes at
  // once; so does "01", which is equal as a number but not as text.
  EXPECT_EQ(get("/frame.jpg" + tokenQuery() + "&after=0"), expected);
  EXPECT_EQ(get("/frame.jpg" + tokenQuery() + "&after=01"), expected) << "after is compared as text";
  EXPECT_EQ(get("/frame.jpg" + tokenQuery() + "&after"), expected) << "a valueless after counts as none";
}

TEST_F(DisplayServerTest, FramePollWaitsForANewPictureThen204AtTheDeadline) {
  const auto generation = storePicture("first");
  const auto start = std::chrono::steady_clock::now();
  // Frame 1 is the newest, so the poll is held for the full pollWait. The clock was started before
  // the request, so the time measured cannot come out shorter than the wait itself.
  EXPECT_EQ(get("/frame.jpg" + tokenQuery() + "&after=1"), empty("204 No Content"));
  EXPECT_GE(secondsSince(start), DisplayServer::pollWait);

  // The poll runs on another thread so that this one can store a picture meanwhile. The 300 ms
  // must stay below pollWait, or the 204 would arrive first.
  auto waiting = std::async(std::launch::async, [&] { return get("/frame.jpg" + tokenQuery() + "&after=1"); });
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "answered before a new picture";
  store->update(std::make_shared<const std::vector<std::uint8_t>>(3, 'n'), generation);
  EXPECT_EQ(waiting.get(), response("200 OK", "image/jpeg", "nnn",
                                    "X-Frame-Id: 2\r\nX-Source-Id: " + std::to_string(generation) + "\r\n"));
}

TEST_F(DisplayServerTest, FirstPollOfANewVisitFindsNoPicture) {
  const auto generation = store->setDisplay(7, 4, 2);
  // Stored while no visit is open. The poll opens visit 1 and does not hand it this older picture,
  // hence the 503 although the store holds one.
  store->update(std::make_shared<const std::vector<std::uint8_t>>(3, 'x'), generation);
  EXPECT_EQ(get("/frame.jpg" + tokenQuery()), empty("503 Service Unavailable"));
  EXPECT_EQ(store->activeVisit(), 1);
}

TEST_F(DisplayServerTest, DisconnectViewersDropsWaitingPollsAndExpiresTheOldToken) {
  storePicture("first");
  // A copy, because tokenQuery() gives the new token once the viewers are disconnected.
  const std::string oldQuery = tokenQuery();
  auto waiting = std::async(std::launch::async, [&] { return fetch(port, request("/frame.jpg" + oldQuery + "&after=1")); });
  ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  server->disconnectViewers();
  // The visit has already ended when disconnectViewers() returns; no waiting is needed here.
  EXPECT_EQ(store->activeVisit(), std::nullopt);
  EXPECT_EQ(waiting.get(), std::string()) << "closed without a response";
  EXPECT_NE(tokenQuery(), oldQuery);
  EXPECT_EQ(get("/frame.jpg" + oldQuery), response("403 Forbidden", "text/plain; charset=utf-8", expiredEnglish));
  EXPECT_EQ(get("/frame.jpg" + tokenQuery()), empty("503 Service Unavailable")) << "a new visit with the new token";
  // storePicture opened visit 1, so the poll with the new token opens number 2.
  EXPECT_EQ(store->activeVisit(), 2);
}

// Sixteen places; a connection whose head is not complete gives its place to
// a new one: the oldest from the address holding the most such connections.
TEST_F(DisplayServerTest, IdleConnectionsGiveWayToNewOnes) {
  std::vector<std::unique_ptr<LoopbackClient>> idle;
  auto open = [&](const char* source) {
    idle.push_back(std::make_unique<LoopbackClient>(0));
    EXPECT_TRUE(idle.back()->bindTo(source));
    // Sequential connects are accepted in their order.
    EXPECT_TRUE(idle.back()->connectTo(port));
    EXPECT_TRUE(idle.back()->send("GET"));
  };
  // idle[0] comes from .3 and the other fifteen from .2, which fills the sixteen places.
  open("127.0.0.3");
  for (std::size_t i = 1; i < DisplayServer::maxConnections; ++i) open("127.0.0.2");

  // This seventeenth connection needs a place. idle[0] is the oldest of all, but .3 holds one
  // unfinished head against fifteen from .2, so idle[1], the oldest from .2, has to go.
  EXPECT_EQ(get("/status" + tokenQuery()).substr(0, 15), "HTTP/1.1 200 OK") << "a viewer is served";
  EXPECT_EQ(idle[1]->readUntilClosed(5), std::string()) << "the oldest from .2 closed without a byte";
  EXPECT_TRUE(idle[0]->staysOpen(0.1));

  // The rest kept their places and their "GET"; sending what is missing completes their requests.
  for (std::size_t i = 2; i < idle.size(); ++i) {
    ASSERT_TRUE(idle[i]->send(" /status" + tokenQuery() + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(idle[i]->readUntilClosed().value_or("").substr(0, 15), "HTTP/1.1 200 OK") << i;
  }
}

// Long polls that wait for a picture that does not come, from the given
// addresses in turn, each renewed the moment it ends, on a thread of its own.
class PollFlood {
 public:
  // The thread starts in the body, when the other members are built; run() uses them from its
  // first step.
  PollFlood(std::uint16_t port, std::string request, std::vector<std::string> sources, std::size_t count)
      : port_(port), request_(std::move(request)), sources_(std::move(sources)) {
    thread_ = std::thread([this, count] { run(count); });
  }
  // run() looks at the flag at least after each 20 ms wait, so the join is short. The thread must
  // end before the members it uses are gone.
  ~PollFlood() {
    stop_ = true;
    thread_.join();
  }
  // Polls answered (204) and connections that ended without an answer.
  int answered() const { return answered_.load(); }
  // Counts renewed connections too, so it goes on rising past the number of polls held.
  int opened() const { return opened_.load(); }

 private:
  struct Poll {
    // -1 marks a poll without a connection; ::poll ignores negative descriptors.
    int fd = -1;
    std::string received;
  };

  // Connects from the address whose turn it is: with twenty addresses, poll 23 takes entry 23 % 20
  // = 3, which is 127.0.0.5. On failure the descriptor is closed and set to -1, and run() tries
  // again later.
  void open(Poll& poll, std::size_t index) {
    poll.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    poll.received.clear();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, sources_[index % sources_.size()].c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port_);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The local port stays 0, so the kernel picks a free one. MSG_NOSIGNAL makes a send on a
    // connection the server has already closed fail instead of ending the process with SIGPIPE.
    if (::bind(poll.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(poll.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
        ::send(poll.fd, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) {
      ::close(poll.fd);
      poll.fd = -1;
      return;
    }
    ++opened_;
  }

  void run(std::size_t count) {
    std::vector<Poll> polls(count);
    for (std::size_t i = 0; i < count && !stop_; ++i) open(polls[i], i);
    while (!stop_) {
      std::vector<pollfd> entries;
      // Rebuilt every round because renewed polls have new descriptors. Entry i belongs to
      // polls[i], so polls without a connection are entered too.
      for (const auto& poll : polls) entries.push_back({poll.fd, POLLIN, 0});
      if (::poll(entries.data(), entries.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < polls.size() && !stop_; ++i) {
        // A poll without a connection passes this line and is opened again below; a connected one
        // with nothing to report is left waiting.
        if (polls[i].fd >= 0 && !(entries[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (polls[i].fd >= 0) {
          char chunk[4096];
          const ssize_t got = ::recv(polls[i].fd, chunk, sizeof chunk, 0);
          // Bytes alone do not end a poll. The server closes after its answer, so the poll is over
          // when recv gives 0 or an error, and the text collected by then is judged.
          if (got > 0) {
            polls[i].received.append(chunk, static_cast<std::size_t>(got));
            continue;
          }
          if (polls[i].received.rfind("HTTP/1.1 204", 0) == 0) ++answered_;
          ::close(polls[i].fd);
        }
        // Renewed at once, so a freed place is asked for again without a pause.
        open(polls[i], i);
      }
    }
    for (auto& poll : polls) {
      if (poll.fd >= 0) ::close(poll.fd);
    }
  }

  const std::uint16_t port_;
  const std::string request_;
  const std::vector<std::string> sources_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> opened_{0};
  // Declared last, so the flag, the counters and the request are built before it.
  std::thread thread_;
};

TEST_F(DisplayServerTest, HeldLongPollsNeverKeepAViewerOut) {
  storePicture("first");
  std::vector<std::string> twenty;
  for (int i = 2; i < 22; ++i) twenty.push_back("127.0.0." + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::string> sources;
  };
  const Case cases[] = {{"from one address", {"127.0.0.2"}}, {"from twenty addresses", twenty}};
  constexpr int probes = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 200 polls compete for sixteen places. The flood lives for one case: its destructor stops it
    // before the next begins.
    PollFlood flood(port, request("/frame.jpg" + tokenQuery() + "&after=1"), c.sources, 200);
    // The polls hold every place before the viewer comes.
    for (int i = 0; i < 500 && flood.opened() < 200; ++i) std::this_thread::sleep_for(2ms);
    int served = 0;
    for (int i = 0; i < probes; ++i) {
      // rfind with position 0 tests the start of the text, and the result adds 0 or 1. A probe
      // closed without an answer, or not answered in 5 s, counts as not served.
      served += fetch(port, request("/status" + tokenQuery()), 5).value_or("").rfind("HTTP/1.1 200 OK", 0) == 0;
    }
    // Nine tenths in whole numbers: 18 of 20 gives 180 against 180 and passes, 17 gives 170 and
    // fails.
    EXPECT_GE(served * 10, probes * 9) << served << " of " << probes;
  }
}

// From each address one request head that never ends (a byte every 2 s),
// renewed the moment the server closes it, on a thread of its own.
class HeadHolders {
 public:
  HeadHolders(std::uint16_t port, std::vector<std::string> sources) {
    // The thread owns the address list, so the reference run() receives stays valid as long as it
    // runs.
    thread_ = std::thread([this, port, sources = std::move(sources)] { run(port, sources); });
  }
  ~HeadHolders() {
    stop_ = true;
    thread_.join();
  }
  int opened() const { return opened_.load(); }

 private:
  void run(std::uint16_t port, const std::vector<std::string>& sources) {
    std::vector<std::unique_ptr<LoopbackClient>> heads(sources.size());
    std::vector<std::chrono::steady_clock::time_point> next(sources.size());
    while (!stop_) {
      for (std::size_t i = 0; i < heads.size(); ++i) {
        const auto now = std::chrono::steady_clock::now();
        // A head still open and not yet due for its next byte is left alone. A closed one goes on
        // to be replaced without waiting for its time.
        if (heads[i] && heads[i]->staysOpen(0.002) && now < next[i]) continue;
        // Due and still open: one more "G" keeps the head growing. It holds no line end, so the
        // request never becomes complete. If the send fails, the head is replaced below.
        if (heads[i] && heads[i]->staysOpen(0.002) && heads[i]->send("G")) {
          next[i] = now + 2s;
          continue;
        }
        heads[i] = std::make_unique<LoopbackClient>(0);
        if (!heads[i]->bindTo(sources[i].c_str()) || !heads[i]->connectTo(port) || !heads[i]->send("G")) {
          // An empty pointer makes the next round try this address again.
          heads[i].reset();
          continue;
        }
        ++opened_;
        next[i] = now + 2s;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

// What a viewer page gets in `duration` while the store takes a new picture
// every 100 ms. It polls as the page does: with the last frame it has, at
// once again after a 204, a second later when the connection closed without
// an answer (or none came within 3 s). Its request follows its connection by
// `link`, as over a slow network.
struct Seen {
  int frames = 0;
  int early = 0;       // 204 answers, which no poll earns while pictures come every 100 ms
  int unanswered = 0;  // connections closed without an answer, or none in 3 s
};
// Plays the viewer on the calling thread while a second thread feeds the store. The end is checked
// between polls, so a poll under way at the end is still finished and counted.
Seen framesSeen(std::uint16_t port, const std::string& tokenQuery, FrameStore& store, std::int64_t generation,
                std::chrono::milliseconds duration, std::chrono::milliseconds link) {
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    // The letter runs from a to z and round again, so neighbouring pictures differ.
    for (char c = 'a'; !done; c = c == 'z' ? 'a' : c + 1) {
      store.update(std::make_shared<const std::vector<std::uint8_t>>(64, c), generation);
      std::this_thread::sleep_for(100ms);
    }
  });
  Seen seen;
  std::string after;
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    // Connects at once; until the delay is over the server sees a connection without a head, just
    // like the ones crowding it.
    LoopbackClient client(port);
    std::this_thread::sleep_for(link);
    std::optional<std::string> answer;
    // The first poll has no `after` and asks for the newest picture; later ones name the last
    // frame received and wait for a newer one.
    if (client.send(request("/frame.jpg" + tokenQuery + (after.empty() ? "" : "&after=" + after)))) {
      answer = client.readUntilClosed(3);
    }
    if (!answer || answer->empty()) {
      ++seen.unanswered;
      std::this_thread::sleep_for(1s);
      continue;
    }
    seen.early += answer->rfind("HTTP/1.1 204", 0) == 0;
    const auto id = answer->find("X-Frame-Id: ");
    // After a 204 `after` is unchanged, and the next poll goes out without a pause.
    if (answer->rfind("HTTP/1.1 200", 0) != 0 || id == std::string::npos) continue;
    // "X-Frame-Id: " is 12 characters long. Found at 100 with the line end at 114, the number
    // starts at 112 and is 114 - 100 - 12 = 2 characters long.
    after = answer->substr(id + 12, answer->find('\r', id) - id - 12);
    ++seen.frames;
  }
  done = true;
  // The feeder uses this function's locals by reference, so it has to end before they go.
  feeder.join();
  return seen;
}

// Unfinished heads from 24 addresses, renewed as fast as they go, hold more
// than every place: they give way to a viewer's requests, even one whose
// bytes follow its connection by a slow link's delay; a poll answered early
// to make room is not answered early again within a second, so the page
// cannot spin.
TEST_F(DisplayServerTest, UnfinishedHeadsFromManyAddressesKeepTheViewersFrameRate) {
  const auto generation = storePicture("first");
  // The viewer polls from 127.0.0.1: attackers of another /24, then of its
  // own, as on a home network (in this order: the first ones' /24 is then
  // one the viewer does not share).
  for (const char* prefix : {"127.0.2.", "127.0.0."}) {
    SCOPED_TRACE(testing::Message() << "attackers of " << prefix << "0/24");
    std::vector<std::string> sources;
    // .2 to .25: 24 addresses with one head each, more than the sixteen places.
    for (int i = 2; i <= 25; ++i) sources.push_back(prefix + std::to_string(i));
    HeadHolders holders(port, sources);
    // Waits up to 2.5 s for the heads to be in place, so that the viewer meets a full server.
    for (int i = 0; i < 500 && holders.opened() < 24; ++i) std::this_thread::sleep_for(5ms);
    for (const auto link : {0ms, 50ms}) {
      SCOPED_TRACE(testing::Message() << "request " << link.count() << " ms after the connection");
      const auto attacked = framesSeen(port, tokenQuery(), *store, generation, 3s, link);
      EXPECT_EQ(attacked.unanswered, 0) << attacked.frames << " frames";
      // At most one early answer a second: at 0, 1, 2 and 3 s that makes four in a 3 s run.
      EXPECT_LE(attacked.early, 4) << "polls answered early in 3 s";
      EXPECT_GT(attacked.frames, 0);
    }
  }
}

// A ninth long poll from one network group answers the group's poll that has
// waited longest at once; the other eight go on waiting for the next picture.
TEST_F(DisplayServerTest, AGroupHoldsAtMostHalfThePlacesWithLongPolls) {
  const auto generation = storePicture("first");
  std::vector<std::unique_ptr<LoopbackClient>> polls;
  // Runs to half of the places inclusive: with sixteen places that is nine polls, one above the
  // group's share.
  for (std::size_t i = 0; i <= DisplayServer::maxConnections / 2; ++i) {
    polls.push_back(std::make_unique<LoopbackClient>(0));
    ASSERT_TRUE(polls.back()->bindTo("127.0.0.2"));
    ASSERT_TRUE(polls.back()->connectTo(port));
    ASSERT_TRUE(polls.back()->send(request("/frame.jpg" + tokenQuery() + "&after=1")));
  }
  // Which poll is answered is not assumed: the loop looks at each in turn for 10 ms and remembers
  // the first that ends.
  std::optional<std::size_t> first;
  for (int round = 0; round < 500 && !first; ++round) {
    for (std::size_t i = 0; i < polls.size() && !first; ++i) {
      if (auto answer = polls[i]->readUntilClosed(0.01)) {
        EXPECT_EQ(*answer, empty("204 No Content"));
        first = i;
      }
    }
  }
  ASSERT_TRUE(first) << "one poll answered";
  // Stored only after the early answer was seen; before it, this picture would have answered all
  // nine.
  store->update(std::make_shared<const std::vector<std::uint8_t>>(3, 'n'), generation);
  const auto next = response("200 OK", "image/jpeg", "nnn",
                             "X-Frame-Id: 2\r\nX-Source-Id: " + std::to_string(generation) + "\r\n");
  // The other eight get frame 2, which shows that they were still waiting and were not answered
  // early.
  for (std::size_t i = 0; i < polls.size(); ++i) {
    if (i != *first) {
      EXPECT_EQ(polls[i]->readUntilClosed().value_or("<open>"), next) << i;
    }
  }
}

TEST_F(DisplayServerTest, SeventeenthIsRefusedWhileSixteenRequestsAreAnswered) {
  // A picture far larger than the socket buffers: its answer stays being
  // written while the client reads no further.
  storePicture(std::string(32 << 20, 'j'));
  std::vector<std::unique_ptr<LoopbackClient>> readers;
  for (std::size_t i = 0; i < DisplayServer::maxConnections; ++i) {
    readers.push_back(std::make_unique<LoopbackClient>(port));
    ASSERT_TRUE(readers.back()->send(request("/frame.jpg" + tokenQuery())));
    // Once the status line is read the server is writing this answer, so the connection is no
    // longer an unfinished head that would give way. That keeps all sixteen places taken.
    ASSERT_EQ(readers.back()->readAtLeast(15).substr(0, 15), "HTTP/1.1 200 OK") << i;
  }
  LoopbackClient refused(port);
  ASSERT_TRUE(refused.connected());
  EXPECT_EQ(refused.readUntilClosed(5), std::string()) << "closed at once without a byte";

  readers.front()->close();
  bool acceptedAgain = false;
  // The server notices the closed connection in its own time, so the request is repeated, up to
  // 200 times with 10 ms between. An empty reply means it was refused again.
  for (int attempt = 0; attempt < 200 && !acceptedAgain; ++attempt) {
    acceptedAgain = !get("/status" + tokenQuery()).empty();
    if (!acceptedAgain) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(acceptedAgain) << "a closed connection frees its place";
}

TEST_F(DisplayServerTest, HeadsUpTo8192BytesAreAnswered) {
  // Pads one header so that the whole head, with its 4 closing bytes, has exactly `size` bytes.
  // `size` must be at least the length of the start plus 4, because the unsigned subtraction would
  // wrap.
  auto head = [&](std::size_t size) {
    std::string start = "GET /status" + tokenQuery() + " HTTP/1.1\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  EXPECT_EQ(head(8192).size(), 8192u);
  EXPECT_EQ(fetch(port, head(8192)).value_or("").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(fetch(port, head(8193)), std::string()) << "one byte more is closed without a response";
}

TEST_F(DisplayServerTest, HeadSplitOverSegmentsIsAnsweredOnceComplete) {
  LoopbackClient client(port);
  const std::string whole = request("/status" + tokenQuery());
  // Pieces of 7 bytes split the request line and the headers at arbitrary points; substr shortens
  // the last piece. The pauses make it likely that they arrive one by one.
  for (std::size_t i = 0; i < whole.size(); i += 7) {
    ASSERT_TRUE(client.send(whole.substr(i, 7)));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(client.readUntilClosed().value_or("").substr(0, 15), "HTTP/1.1 200 OK");

  LoopbackClient half(port);
  ASSERT_TRUE(half.send(whole.substr(0, whole.size() / 2)));
  // Ends the sending side alone, so the client can still read what the server does about the half
  // request.
  half.finishSending();
  EXPECT_EQ(half.readUntilClosed(), std::string()) << "the peer finished before the blank line";
}

TEST_F(DisplayServerTest, ConnectionsEndTwelveSecondsAfterAcceptance) {
  // Taken before connecting, so the time measured is no shorter than the connection's life on the
  // server.
  const auto start = std::chrono::steady_clock::now();
  LoopbackClient silent(port);
  LoopbackClient partial(port);
  ASSERT_TRUE(partial.send("GET /status"));
  EXPECT_EQ(silent.readUntilClosed(30), std::string());
  EXPECT_GE(secondsSince(start), DisplayServer::connectionLifetime);
  // Connected right after the silent one, so its end is due almost at once. Having sent part of a
  // head does not extend its life.
  EXPECT_EQ(partial.readUntilClosed(5), std::string());
}

TEST_F(DisplayServerTest, RunningOutOfDescriptorsPausesAcceptingWithoutFailing) {
  if (sanitized) GTEST_SKIP() << "the sanitizers' own memory checks need free descriptors";
  std::vector<std::string> errors;
  server->onError = [&](const std::string& text) { errors.push_back(text); };
  LoopbackClient client(0);  // the socket exists; it connects below
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor number, which shows where the next one would go.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  // The limit is one above the highest number allowed. With 23 as the lowest free, a limit of 23
  // allows 0 to 22, which are all in use; descriptors already open keep working.
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor fits
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The kernel completes the connection in the listen queue, so this succeeds although the server
  // cannot accept yet. The result is asserted after the limit is restored, because a failed ASSERT
  // returns at once and would leave the whole process limited.
  const bool connected = client.connectTo(port);
  std::this_thread::sleep_for(300ms);  // the server's accepts fail meanwhile
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(client.send(request("/status" + tokenQuery())));
  EXPECT_EQ(client.readUntilClosed().value_or("").substr(0, 15), "HTTP/1.1 200 OK");
  // Errors would arrive through the main queue, so it has to run before the list can count as
  // empty.
  main->runPending();
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(server->port(), port);
}

// The listening socket of this process on `port`, found among its descriptors.
int listeningSocket(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t size = sizeof listening;
    // Files, pipes and other entries that are no sockets fail here and are skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    // The port alone is not enough: connections the server has accepted share it. SO_ACCEPTCONN is
    // set for the listening socket.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address);
    // The port sits in the structure of the socket's family and in network byte order.
    const std::uint16_t bound = ntohs(address.ss_family == AF_INET6 ? in6->sin6_port : in4->sin_port);
    if (bound == port) return fd;
  }
  return -1;
}

TEST_F(DisplayServerTest, ListenerFailureClearsThePortAndReportsOnTheMainQueue) {
  std::vector<std::string> errors;
  server->onError = [&](const std::string& text) { errors.push_back(text); };
  // The descriptor belongs to the server. It is shut down below, not closed, so its number cannot
  // be given to something else while the server still uses it.
  const int fd = listeningSocket(port);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);  // the pending accept fails
  for (int i = 0; i < 5000 && errors.empty(); ++i) {
    main->runPending();
    if (errors.empty()) std::this_thread::sleep_for(1ms);
  }
  // Exactly one report, although the loop kept running the queue until it came.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(errors[0].empty());
  EXPECT_EQ(server->port(), std::nullopt);
}

TEST_F(DisplayServerTest, StopClosesTheListenerButKeepsThePort) {
  server->stop();
  server->disconnectViewers();  // runs after stop on the queue
  EXPECT_EQ(server->port(), port);
  LoopbackClient late(port);
  // The late client may fail to connect, fail to send, or be closed without a byte; each of these
  // shows that nobody answers.
  EXPECT_FALSE(late.connected() && late.send(request("/status" + tokenQuery())) && !late.readUntilClosed(5)->empty());
}

TEST(DisplayServerPage, MissingPageIsTheReinstallError) {
  auto defaults = std::make_shared<MemoryDefaults>();
  UserDefaults::setStandard(defaults);
  test::TempDir dir;
  auto store = std::make_shared<FrameStore>();
  for (const auto& [language, text] :
       {std::pair{"en", "The browser viewer is missing. Please reinstall Mirava."}, std::pair{"zh-Hans", "接收页面缺失，请重新构建应用。"}}) {
    // Set before the constructor runs, because the text of the error is chosen there.
    defaults->set("appLanguage", language);
    try {
      // Nothing was written to the directory, so the page is missing and the constructor itself
      // throws; start() is not needed.
      DisplayServer server(store, DisplayServer::Options{dir.file("viewer.html"), {}});
      ADD_FAILURE() << "constructed without a page";
    } catch (const DomainError& error) {
      EXPECT_EQ(error.domain(), "Mirava");
      EXPECT_EQ(error.code(), 2);
      EXPECT_EQ(std::string(error.what()), text);
    }
  }
  // A page that exists but cannot be read gives the read error.
  EXPECT_THROW(DisplayServer(store, DisplayServer::Options{dir.path(), {}}), std::system_error);
  UserDefaults::setStandard(nullptr);
}

TEST(DisplayServerPage, InstalledPageIsFoundBesideTheProgram) {
  auto store = std::make_shared<FrameStore>();
  // Without options the server looks for the page itself. A missing page would throw here, so
  // being constructed at all is the main check.
  DisplayServer server(store);  // share/mirava/viewer.html of the build tree
  EXPECT_EQ(server.token().size(), 32u);
}


}  // namespace
}  // namespace mirava
