#pragma once
// Small secrets kept for the user, one item per (service, account): in the
// Secret Service (libsecret) when one can be reached on the session bus,
// otherwise in a file readable only by the user under
// $XDG_DATA_HOME/mirava/secrets/. Reading looks in both, the Secret Service
// first, and moves an item found only in the file into the service. Never
// prompts the user: a locked keyring is a failure. Blocking calls, each
// giving up after 2 s when the Secret Service does not answer; the caller
// picks the thread (never the main one).

#include <optional>
#include <string>

namespace mirava::keychain {

// Status codes, numbered as the platform keychain numbers them.
inline constexpr int success = 0;
inline constexpr int itemNotFound = -25300;
inline constexpr int duplicateItem = -25299;
inline constexpr int notAvailable = -25291;           // no keyring can be used
inline constexpr int interactionNotAllowed = -25308;  // locked; unlocking would need the user
inline constexpr int noDefaultKeychain = -25307;
inline constexpr int ioError = -36;
inline constexpr int paramError = -50;

struct Item {
  std::string service;
  std::string account;
};

struct Loaded {
  int status = itemNotFound;
  std::string data;  // set only with status success
};

// The item's data; itemNotFound when neither store holds it. With a Secret
// Service that has no such item, an item in the file is added to the service
// (under `label`) and its file deleted; if the service cannot take it, the
// file's data is still the answer.
Loaded load(const Item& item, const std::string& label);
// Adds the item; duplicateItem when one exists already (it is never replaced).
// A Secret Service without a default collection leaves it to the file.
int add(const Item& item, const std::string& label, const std::string& data);

// The two stores behind load() and add(), for tests and for the choice.
bool secretServiceReachable();
Loaded secretServiceLoad(const Item& item);
int secretServiceAdd(const Item& item, const std::string& label, const std::string& data);

// "$XDG_DATA_HOME/mirava/secrets", else "$HOME/.local/share/mirava/secrets".
std::optional<std::string> fileDirectory();
// `directory` is created (0700) with its parent when missing; the item is the
// file "<service>.<account>" in it (0600), written once and never replaced.
// Neither the directories below the parent nor the file are followed through
// a symbolic link.
Loaded fileLoad(const std::string& directory, const Item& item);
int fileAdd(const std::string& directory, const Item& item, const std::string& data);
int fileRemove(const std::string& directory, const Item& item);

}  // namespace mirava::keychain
