#pragma once
// Why the Mac refuses a native connection, and the `rejection` message's
// payload that carries it. Plain values; any thread.

#include <string_view>

#include "model/Bytes.h"
#include "model/RawValue.h"

namespace mirava {

enum class RejectionCode {
  blocked,
  full,
  credentialRevoked,
  declined,
  timeout,
  identityUnavailable,
  manualConnectionRequired,
};

template <>
struct RawNames<RejectionCode> {
  static constexpr std::array<std::pair<RejectionCode, std::string_view>, 7> table{{
      {RejectionCode::blocked, "blocked"},
      {RejectionCode::full, "full"},
      {RejectionCode::credentialRevoked, "credentialRevoked"},
      {RejectionCode::declined, "declined"},
      {RejectionCode::timeout, "timeout"},
      {RejectionCode::identityUnavailable, "identityUnavailable"},
      {RejectionCode::manualConnectionRequired, "manualConnectionRequired"},
  }};
};

// UTF-8 JSON without white space: {"code":"timeout"}.
Bytes payload(RejectionCode code);

// The notice sent after a `manualConnectionRequired` refusal (Chinese only).
inline constexpr std::string_view manualConnectionRequiredMessage = "已关闭自动重连，请手动选择这台电脑。";

}  // namespace mirava
