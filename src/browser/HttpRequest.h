#pragma once
// The request line of a viewer request, parsed from the buffered head bytes.
// Only "GET <target> <version>" is accepted; the header lines are never read.
// A line ends at LF, with or without a CR before it.
// Pure functions, callable from any thread; bad input gives an empty optional.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirava {

struct QueryItem {
  std::string name;                  // percent-decoded
  std::optional<std::string> value;  // percent-decoded; none when the item has no "="
  bool operator==(const QueryItem&) const = default;
};

struct HttpRequest {
  std::string path;  // percent-decoded
  std::vector<QueryItem> query;
  std::string version;  // as sent; the server answers only HTTP/1.0 and HTTP/1.1

  // The value of the first item named `name`; none when absent or valueless.
  std::optional<std::string> value(std::string_view name) const;
  bool operator==(const HttpRequest&) const = default;
};

// `head` is everything buffered up to and including the blank line.
std::optional<HttpRequest> parseHttpRequest(std::string_view head);

// The length of the head in `buffer` up to and including its first blank
// line; nothing while no blank line has arrived.
std::optional<std::size_t> httpHeadEnd(std::string_view buffer);

}  // namespace mirava
