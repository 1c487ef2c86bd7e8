#include "platform/keychain/Keychain.h"

#include "platform/Trace.h"

namespace mirava::keychain {

namespace {

// The item is in the file only (a session without a Secret Service made it):
// it moves into the service, so that every later run finds it there.
Loaded moveIntoService(const std::string& directory, const Item& item, const std::string& label, Loaded kept) {
  int added = secretServiceAdd(item, label, kept.data);
  if (added == duplicateItem) return secretServiceLoad(item);  // appeared in the meantime: the service wins
  if (added != success) return kept;
  bool removed = fileRemove(directory, item) == success;
  trace("Mirava keychain: moved " + item.service + "/" + item.account + " from " + directory +
        " into the Secret Service" + (removed ? "" : "; the file could not be deleted"));
  return kept;
}

}  // namespace

Loaded load(const Item& item, const std::string& label) {
  auto directory = fileDirectory();
  if (secretServiceReachable()) {
    Loaded stored = secretServiceLoad(item);
    if (stored.status != itemNotFound || !directory) return stored;
    Loaded kept = fileLoad(*directory, item);
    if (kept.status != success) return kept;
    return moveIntoService(*directory, item, label, std::move(kept));
  }
  if (!directory) return {notAvailable, {}};
  return fileLoad(*directory, item);
}

int add(const Item& item, const std::string& label, const std::string& data) {
  const bool service = secretServiceReachable();
  if (service) {
    int status = secretServiceAdd(item, label, data);
    // A service without a default collection (a session with no login
    // keyring) could hold the item only after asking the user to make one:
    // the file keeps it instead, and load() moves it in once there is one.
    if (status != noDefaultKeychain) return status;
  }
  auto directory = fileDirectory();
  if (!directory) return notAvailable;
  int status = fileAdd(*directory, item, data);
  if (service)
    trace("Mirava keychain: the Secret Service has no default collection (no login keyring); " + item.service + "/" +
          item.account + (status == success ? " is kept in " + *directory : " could not be kept in " + *directory));
  return status;
}

}  // namespace mirava::keychain
