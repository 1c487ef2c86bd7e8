/*
 * Derives display text and ids from the window's values without changing them: devices and
 * connection requests share one description rule, and an action's id is read from whichever
 * payload it holds.
 */
#include "window/ConnectionViewValues.h"

#include <cmath>
#include <cstdio>

namespace mirava {

namespace {

using Values = ConnectionViewValues;

// Model (unless it only repeats the name) and system, the empty ones dropped.
std::string describe(const std::string& model, const std::string& name, const std::string& system) {
  std::string result = model == name ? std::string() : model;
  if (!system.empty()) {
    if (!result.empty()) result += " · ";
    result += system;
  }
  return result;
}

// A whole number of pixels with the fraction dropped; "0" for what is no number.
std::string wholePixels(double value) {
  if (!std::isfinite(value)) return "0";
  char text[32];
  // Truncating first matters because "%.0f" rounds: 1535.6 must give "1535", not "1536". Adding
  // 0.0 turns the negative zero left from -0.4 into plain zero, so no "-0" appears.
  std::snprintf(text, sizeof text, "%.0f", std::trunc(value) + 0.0);
  return text;
}

}  // namespace

std::optional<std::string> Values::ScreenState::encodedResolution() const {
  if (!encodedSize) return std::nullopt;
  return wholePixels(encodedSize->width) + " × " + wholePixels(encodedSize->height);
}

// An empty, unreported model also falls to "iPad".
std::string Values::Device::productName() const { return model.starts_with("iPhone") ? "iPhone" : "iPad"; }

std::string Values::Device::information() const { return describe(model, name, system); }

std::string Values::ConnectionRequest::deviceInformation() const { return describe(model, name, system); }

std::string Values::Action::id() const {
  return std::visit(
      [](const auto& held) -> std::string {
        using T = std::decay_t<decltype(held)>;
        // T has const and reference stripped, otherwise these type comparisons would never match.
        if constexpr (std::is_same_v<T, std::string>) {
          return held;
        } else if constexpr (std::is_same_v<T, RequestAnswer>) {
          return held.requestID;
        } else if constexpr (requires { held.id; }) {
          return held.id;
        } else {
          // Reached by the empty payload, bool, ConnectionMode and AppLanguage, which name no
          // device, screen or request.
          return {};
        }
      },
      payload);
}

}  // namespace mirava
