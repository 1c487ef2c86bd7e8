#include "model/RejectionCode.h"

#include <string>

namespace mirava {

Bytes payload(RejectionCode code) {
  // The raw texts are plain identifiers, so no character needs escaping.
  std::string text = "{\"code\":\"";
  text += toString(code);
  text += "\"}";
  return Bytes(text.begin(), text.end());
}

}  // namespace mirava
