#pragma once
// The update check's wire format: the request body, the parsed reply, and the
// version texts' pattern and numeric order. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>

namespace mirava::UpdateProtocol {

struct Response {
  std::string latest;              // always a version text (isVersion)
  std::string notes;               // empty when the reply carries none
  std::optional<std::string> url;  // only an https address
  bool operator==(const Response&) const = default;
};

// {"name":…,"v":…}: compact, keys sorted; "name" only when given and not empty.
std::optional<std::string> requestBody(const std::string& version, const std::optional<std::string>& name);

// The reply, or nothing when it is no JSON object or its "latest" is no version.
// A bad "url" or "notes" only drops that member.
std::optional<Response> parse(std::string_view body);

// One to four groups of ASCII digits separated by single dots.
bool isVersion(std::string_view text);

// True when `candidate` orders strictly after `current`, runs of digits
// compared by their numeric value and everything else character by character.
bool isNewer(std::string_view candidate, std::string_view current);

}  // namespace mirava::UpdateProtocol
