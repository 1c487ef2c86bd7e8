/*
 * Checks the three text rules of the update exchange: the body that is sent, the replies that are
 * accepted and which of two versions is newer. The functions under test are called directly on
 * literal strings, with no server, clock or shared state. The last two tests are tables, and each
 * failure prints the row's input.
 */
#include <gtest/gtest.h>

#include "services/UpdateProtocol.h"

namespace mirava::UpdateProtocol {
namespace {

TEST(UpdateProtocol, RequestBodyIsCompactWithSortedKeys) {
  EXPECT_EQ(requestBody("1.4.2", "Studio"), R"({"name":"Studio","v":"1.4.2"})");
  EXPECT_EQ(requestBody("1.4.2", ""), R"({"v":"1.4.2"})");
  EXPECT_EQ(requestBody("1.4.2", std::nullopt), R"({"v":"1.4.2"})");
  EXPECT_EQ(requestBody("0", " a \"b\" "), R"({"name":" a \"b\" ","v":"0"})");
  // The byte 0xFF never occurs in valid UTF-8, so the whole body is refused; the name is not just
  // dropped as an empty one is.
  EXPECT_EQ(requestBody("1", std::string("\xFF")), std::nullopt);
}

TEST(UpdateProtocol, RepliesAreAcceptedByTheirLatestVersion) {
  struct {
    const char* body;
    // Expected values list latest, notes, url. A bad optional field costs only itself, while a bad
    // latest rejects the reply: four numeric parts pass, five do not.
    std::optional<Response> expected;
  } cases[] = {
      {R"({"latest":"2"})", Response{"2", "", std::nullopt}},
      {R"({"latest":"1.4"})", Response{"1.4", "", std::nullopt}},
      {R"({"latest":"1.4.2","notes":"Fixes"})", Response{"1.4.2", "Fixes", std::nullopt}},
      {R"({"latest":"1.4.2.10","url":"https://example.invalid/get","extra":[1]})",
       Response{"1.4.2.10", "", "https://example.invalid/get"}},
      {R"({"latest":"1.4","url":"http://example.invalid/get"})", Response{"1.4", "", std::nullopt}},
      {R"({"latest":"1.4","url":"/download"})", Response{"1.4", "", std::nullopt}},
      {R"({"latest":"1.4","url":"https://"})", Response{"1.4", "", std::nullopt}},
      {R"({"latest":"1.4","url":"not a url"})", Response{"1.4", "", std::nullopt}},
      {R"({"latest":"1.4","url":7})", Response{"1.4", "", std::nullopt}},
      {R"({"latest":"1.4","url":"HTTPS://example.invalid/"})", Response{"1.4", "", std::nullopt}},
      {R"({"latest":"1.4","notes":5})", Response{"1.4", "", std::nullopt}},
      {R"({"latest":"1.4.2.10.1"})", std::nullopt},
      {R"({"latest":"v1.4"})", std::nullopt},
      {R"({"latest":"1.4-beta"})", std::nullopt},
      {R"({"latest":"1..4"})", std::nullopt},
      {R"({"latest":""})", std::nullopt},
      {R"({"latest":1.4})", std::nullopt},
      {R"({"latest":"1.4\n"})", std::nullopt},
      {R"({"notes":"no version"})", std::nullopt},
      {R"([{"latest":"1.4"}])", std::nullopt},
      {R"("1.4")", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.body), c.expected) << c.body;
  // A reply nested far past anything the service sends is unreadable as a whole.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parse(R"({"latest":"1.4","extra":)" + deep + "}"), std::nullopt);
}

TEST(UpdateProtocol, VersionsOrderNumerically) {
  struct {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.10", "1.9", true},  {"1.9", "1.10", false}, {"1.4.2", "1.4.2", false}, {"1.4.3", "1.4.2", true},
      {"2", "1.99.99", true}, {"1.4", "1.4.0", false}, {"1.4.0", "1.4", true},   {"1.4", "1.5-dev", false},
      {"1.02", "1.1", true},  {"1.01", "1.1", false},  {"0.1.0", "0", true},     {"10", "9", true},
  };
  // Parts compare as numbers, so 1.02 beats 1.1 (2 > 1) and 1.01 ties with it. When all shared
  // parts tie, the longer version is newer: 1.4.0 beats 1.4, but not the reverse.
  for (const auto& c : cases) EXPECT_EQ(isNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

}  // namespace
}  // namespace mirava::UpdateProtocol
