/*
 * Turns the request line of a GET into a decoded path, query items and a version, or into nothing
 * when it is malformed. httpHeadEnd finds where a head ends in buffered bytes, and
 * parseHttpRequest reads only the first line of what it gets, ignoring header fields. The target
 * is split and validated before percentDecode runs, so an escaped delimiter such as %3F or %26
 * stays data and splits nothing.
 */
#include "browser/HttpRequest.h"

namespace mirava {

namespace {

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `part` is made of pchar (RFC 3986) and the extra characters,
// with every "%" starting a valid escape.
bool validComponent(std::string_view part, std::string_view extra) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      // Both digits must lie inside the part: "%41" passes with i + 2 = 2 and size 3, while "%4"
      // fails.
      if (i + 2 >= part.size()) return false;
      if (hexValue(part[i + 1]) < 0 || hexValue(part[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@') continue;
    if (extra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Only called on validated text, so every "%" is followed by two hex digits.
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash, so a decoded path can hold slashes that were not
      // separators in the target.
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<QueryItem> queryItems(std::string_view query) {
  std::vector<QueryItem> items;
  std::size_t start = 0;
  // The <= lets a trailing "&" yield a last empty item: "a=1&" gives "a" with "1", then an empty
  // name without a value.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    // Only the first "=" splits, so "a=b=c" has the value "b=c"; "a=" has an empty value, whereas
    // "a" has none.
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      items.push_back({percentDecode(item), std::nullopt});
    } else {
      items.push_back({percentDecode(item.substr(0, eq)), percentDecode(item.substr(eq + 1))});
    }
    start = end + 1;
  }
  return items;
}

std::vector<std::string_view> splitAtSpaces(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    pieces.push_back(line.substr(i, end - i));
    i = end;
  }
  return pieces;
}

}  // namespace

std::optional<std::string> HttpRequest::value(std::string_view name) const {
  for (const auto& item : query) {
    // The first item of that name wins, and a name without "=" gives the same result as a missing
    // one.
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

std::optional<HttpRequest> parseHttpRequest(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto pieces = splitAtSpaces(line);
  // Runs of spaces count as one separator. The method is case-sensitive, and the version may be
  // any third word.
  if (pieces.size() != 3 || pieces[0] != "GET" || pieces[1].empty() || pieces[1][0] != '/') return std::nullopt;

  // The target is read as the path, query and fragment of "http://local" + target.
  std::string_view target = pieces[1];
  // The fragment is cut off first because a "?" after "#" belongs to it: "/a#b?c" has no query. It
  // must be valid but is then dropped.
  std::string_view fragment;
  if (const auto hash = target.find('#'); hash != std::string_view::npos) {
    fragment = target.substr(hash + 1);
    target = target.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (const auto mark = target.find('?'); mark != std::string_view::npos) {
    query = target.substr(mark + 1);
    target = target.substr(0, mark);
  }
  if (!validComponent(target, "/") || !validComponent(fragment, "/?")) return std::nullopt;
  if (query && !validComponent(*query, "/?")) return std::nullopt;

  HttpRequest request;
  request.path = percentDecode(target);
  request.version = std::string(pieces[2]);
  // Skips the empty query of "/x?", for which queryItems would return one empty item.
  if (query && !query->empty()) request.query = queryItems(*query);
  return request;
}

// Returns the head's length including its blank line, or none while that line is incomplete; "GET
// / HTTP/1.1\r\n\r\n" gives 18. Bare "\n" line ends are accepted too.
std::optional<std::size_t> httpHeadEnd(std::string_view buffer) {
  for (std::size_t i = buffer.find('\n'); i != std::string_view::npos; i = buffer.find('\n', i + 1)) {
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

}  // namespace mirava
