/*
 * Feeds literal request heads to parseHttpRequest() and httpHeadEnd() and compares the results
 * with expected values. A table of request lines fixes what is accepted and which path comes out.
 * Further tests cover how the query is split, where a head ends in a buffer, and the version text.
 */
#include <gtest/gtest.h>

#include "browser/HttpRequest.h"

namespace mirava {
namespace {

struct LineCase {
  const char* name;
  std::string head;
  bool valid;
  std::string path;
};

std::ostream& operator<<(std::ostream& out, const LineCase& c) { return out << c.name; }

class HttpRequestLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(HttpRequestLineTest, AcceptsOnlyGetWithAnOriginTarget) {
  const auto& c = GetParam();
  const auto request = parseHttpRequest(c.head);
  // Stops the case on a mismatch and prints the head. For a refused request the path in the table
  // is not looked at.
  ASSERT_EQ(request.has_value(), c.valid) << c.head;
  if (request) {
    EXPECT_EQ(request->path, c.path);
  }
}

// Runs of spaces separate the pieces of the line and a leading space is skipped, but tabs do not
// separate, so the tabbed line is a single piece. Escapes are decoded in the path and checked in
// the query too: a truncated one there refuses the whole request. The version is not judged here,
// so SPDY/99 passes.
INSTANTIATE_TEST_SUITE_P(
    Lines, HttpRequestLineTest,
    ::testing::Values(
        LineCase{"plain", "GET /status HTTP/1.1\r\nHost: x\r\n\r\n", true, "/status"},
        LineCase{"extraSpaces", "GET    /frame.jpg   HTTP/1.1\r\n\r\n", true, "/frame.jpg"},
        LineCase{"leadingSpace", " GET / HTTP/1.1\r\n\r\n", true, "/"},
        LineCase{"versionLeftToTheServer", "GET / SPDY/99\r\n\r\n", true, "/"},
        LineCase{"bareLineFeeds", "GET /status HTTP/1.1\nHost: x\n\n", true, "/status"},
        LineCase{"noLineEnd", "GET /viewed HTTP/1.1", true, "/viewed"},
        LineCase{"percentPath", "GET /frame%2Ejpg HTTP/1.1\r\n\r\n", true, "/frame.jpg"},
        LineCase{"doubleSlash", "GET //status HTTP/1.1\r\n\r\n", true, "//status"},
        LineCase{"fragmentDropped", "GET /status#top HTTP/1.1\r\n\r\n", true, "/status"},
        LineCase{"post", "POST / HTTP/1.1\r\n\r\n", false, ""},
        LineCase{"lowerCaseMethod", "get / HTTP/1.1\r\n\r\n", false, ""},
        LineCase{"twoPieces", "GET /\r\n\r\n", false, ""},
        LineCase{"fourPieces", "GET / HTTP/1.1 x\r\n\r\n", false, ""},
        LineCase{"absoluteTarget", "GET http://local/ HTTP/1.1\r\n\r\n", false, ""},
        LineCase{"asterisk", "GET * HTTP/1.1\r\n\r\n", false, ""},
        LineCase{"tabSeparated", "GET\t/\tHTTP/1.1\r\n\r\n", false, ""},
        LineCase{"brokenEscape", "GET /%zz HTTP/1.1\r\n\r\n", false, ""},
        LineCase{"truncatedEscape", "GET /?token=%4 HTTP/1.1\r\n\r\n", false, ""},
        LineCase{"forbiddenCharacter", "GET /a<b HTTP/1.1\r\n\r\n", false, ""},
        LineCase{"nonAscii", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n", false, ""},
        LineCase{"invalidUtf8", "GET /\xff HTTP/1.1\r\n\r\n", false, ""},
        LineCase{"empty", "", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpRequest, QueryItemsSplitAtAmpersandAndFirstEquals) {
  // Names and values are decoded after the split, so %2D becomes a hyphen, while a plus sign stays
  // a plus. The empty piece between the two ampersands is kept as an item with an empty name and
  // no value.
  const auto request = parseHttpRequest("GET /x?token=a%2Db&after&frame=1=2&a+b=%20&&token=z HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(request);
  const std::vector<QueryItem> expected{{"token", "a-b"}, {"after", std::nullopt}, {"frame", "1=2"},
                                        {"a+b", " "},     {"", std::nullopt},       {"token", "z"}};
  EXPECT_EQ(request->query, expected);
  EXPECT_EQ(request->value("token"), "a-b") << "the first item counts";
  EXPECT_EQ(request->value("after"), std::nullopt) << "an item without a value";
  EXPECT_EQ(request->value("missing"), std::nullopt);
}

TEST(HttpRequest, EmptyQueryHasNoItems) {
  // Nothing stands between the question mark and the fragment, which gives no items at all, not
  // one with an empty name.
  const auto request = parseHttpRequest("GET /?#x HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->query.empty());
  EXPECT_EQ(request->path, "/");
}

}  // namespace
}  // namespace mirava

namespace mirava {
namespace {

TEST(HttpRequest, HeadEndsAtTheFirstBlankLineWhicheverLineEnds) {
  struct Case {
    std::string buffer;
    // Offset just past the blank line, where the body would begin; none while the head is
    // incomplete.
    std::optional<std::size_t> end;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nrest", 27},
      {"GET / HTTP/1.1\nHost: x\n\nrest", 24},
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", 26},
      {"GET / HTTP/1.1\n\r\n", 17},
      {"GET / HTTP/1.1\r\n\n", 17},
      {"GET / HTTP/1.1\r\nHost: x\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\r\n", std::nullopt},
      {"GET / HTTP/1.1\n\r", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(httpHeadEnd(c.buffer), c.end) << c.buffer;
  auto request = parseHttpRequest("GET /x HTTP/1.0\nHost: x\n\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->version, "HTTP/1.0");
  EXPECT_EQ(parseHttpRequest("GET /x HTTP/1.1\r\n\r\n")->version, "HTTP/1.1") << "the CR is no part of it";
}

}  // namespace
}  // namespace mirava
