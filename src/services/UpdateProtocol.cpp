/*
 * Builds the JSON body of an update check, reads the reply and decides whether one version is
 * newer than another. parse() refuses a reply without a well-formed `latest`, so its result can go
 * straight to isNewer(), which ranks runs of digits by value and not as text.
 */
#include "services/UpdateProtocol.h"

#include <nlohmann/json.hpp>

#include "platform/BoundedJson.h"
#include "services/HttpClient.h"

namespace mirava::UpdateProtocol {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of digits starting at `at`, without its leading zeros; `at` moves past it.
std::string_view digitRun(std::string_view text, std::size_t& at) {
  std::size_t start = at;
  while (at < text.size() && isDigit(text[at])) ++at;
  std::string_view run = text.substr(start, at - start);
  std::size_t first = run.find_first_not_of('0');
  // A run of zeros alone becomes empty, so "0" and "00" are equal and rank below a run with a
  // nonzero digit.
  return first == std::string_view::npos ? std::string_view() : run.substr(first);
}

int compareNumeric(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::string_view x = digitRun(a, i);
      std::string_view y = digitRun(b, j);
      // With leading zeros gone the longer run is the larger number, so no conversion to an
      // integer, which could overflow, is needed. For "1.10" and "1.9" the sizes 2 and 1 give 1.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int order = x.compare(y); order != 0) return order < 0 ? -1 : 1;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // When one text is the start of the other, the longer ranks higher: "1.2.0" is newer than "1.2".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

std::optional<std::string> requestBody(const std::string& version, const std::optional<std::string>& name) {
  nlohmann::json body = nlohmann::json::object();  // keys kept sorted
  body["v"] = version;
  if (name && !name->empty()) body["name"] = *name;
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

std::optional<Response> parse(std::string_view body) {
  auto parsed = parseBoundedJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& reply = *parsed;
  auto latest = reply.find("latest");
  if (latest == reply.end() || !latest->is_string() || !isVersion(latest->get_ref<const std::string&>()))
    return std::nullopt;
  Response response{latest->get<std::string>(), {}, std::nullopt};
  if (auto url = reply.find("url"); url != reply.end() && url->is_string()) {
    const std::string& text = url->get_ref<const std::string&>();
    // A refused address leaves `url` empty and the rest of the reply still counts.
    if (text.rfind("https://", 0) == 0 && allowedURL(text)) response.url = text;
  }
  if (auto notes = reply.find("notes"); notes != reply.end() && notes->is_string()) response.notes = notes->get<std::string>();
  return response;
}

bool isVersion(std::string_view text) {
  std::size_t groups = 0;
  std::size_t at = 0;
  while (true) {
    std::size_t start = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    // No digits since `start` means an empty group, which rejects "", "1." and "1..2"; a fifth
    // group fails as well.
    if (at == start || ++groups > 4) return false;
    if (at == text.size()) return true;
    if (text[at] != '.') return false;
    ++at;
  }
}

bool isNewer(std::string_view candidate, std::string_view current) { return compareNumeric(candidate, current) > 0; }

}  // namespace mirava::UpdateProtocol
