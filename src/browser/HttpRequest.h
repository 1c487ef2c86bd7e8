#pragma once
// The request line of a viewer request, parsed from the buffered head bytes.
// Only "GET <target> <version>" is accepted; the header lines are never read.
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

  // The value of the first item named `name`; none when absent or valueless.
  std::optional<std::string> value(std::string_view name) const;
  bool operator==(const HttpRequest&) const = default;
};

// `head` is everything buffered up to and including the blank line.
std::optional<HttpRequest> parseHttpRequest(std::string_view head);

}  // namespace mirava
