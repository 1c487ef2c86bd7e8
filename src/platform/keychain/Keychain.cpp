#include "platform/keychain/Keychain.h"

namespace mirava::keychain {

Loaded load(const Item& item) {
  if (secretServiceReachable()) return secretServiceLoad(item);
  auto directory = fileDirectory();
  if (!directory) return {notAvailable, {}};
  return fileLoad(*directory, item);
}

int add(const Item& item, const std::string& label, const std::string& data) {
  if (secretServiceReachable()) return secretServiceAdd(item, label, data);
  auto directory = fileDirectory();
  if (!directory) return notAvailable;
  return fileAdd(*directory, item, data);
}

}  // namespace mirava::keychain
