// The Secret Service side of the keychain, over libsecret. Items carry the
// attributes "service" and "account" under the schema below.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/keychain/Keychain.h"

namespace mirava::keychain {

namespace {

// Built once and shared, so searching and creating use the same schema and attribute names.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "org.mirava.GenericPassword",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// A keyring that does not answer (stopped, or stuck) must not hold its
// caller for D-Bus's own 25 s: every operation gives up after this long.
constexpr auto answerLimit = std::chrono::seconds(2);

// Cancels its GCancellable once the limit has passed, unless it ended first.
class Deadline {
 public:
  // The thread sleeps until done_ is set or the limit passes. The predicate absorbs spurious
  // wake-ups, and a false result means the time ran out with the operation still going.
  Deadline() : watch_([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ended_.wait_for(lock, answerLimit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
  }) {}
  // Wakes the watcher at once, so a call that took 0.1 s does not wait out the 2 s. The join must
  // come before the unref, because the watcher may be cancelling the object at that moment.
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    watch_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_ = g_cancellable_new();
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread watch_;  // last: it uses the members above
};

// Frees the error on every return path; g_clear_error does nothing when none was set. Each holder
// must start out null, as GLib expects of an error it is to fill.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() { g_clear_error(&error); }
};

// The table has no free functions and borrows its strings from the item, so the Item must outlive
// this object.
struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  Attributes(const Item& item) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(item.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(item.account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// A bus address can be found without starting anything: the environment's,
// or the per-user bus socket.
bool sessionBusKnown() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && address[0]) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  // The error_code overload makes a failed lookup count as no bus instead of throwing.
  return runtime && runtime[0] && std::filesystem::exists(std::string(runtime) + "/bus", ignored);
}

// Asks the bus daemon itself, which does not start the named service. NameHasOwner takes the name
// and answers with a boolean; ListActivatableNames takes nothing and answers with a list to
// search. A failed call counts as not available.
bool nameAvailable(GDBusConnection* bus, const char* method, const char* name) {
  ErrorHolder failure;
  // No Deadline covers this call, so it carries its own limit of 2000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      g_strcmp0(method, "NameHasOwner") == 0 ? g_variant_new("(s)", name) : nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &failure.error);
  if (!reply) return false;
  bool found = false;
  if (g_strcmp0(method, "NameHasOwner") == 0) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    found = owned;
  } else {
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* each = nullptr;
    // With "&s" the strings are borrowed from the reply, so they are not freed one by one and the
    // reply is released only after the loop.
    while (g_variant_iter_loop(names, "&s", &each))
      if (g_strcmp0(each, name) == 0) found = true;
    g_variant_iter_free(names);
  }
  g_variant_unref(reply);
  return found;
}

// Takes the caller's Deadline so that connecting and the operation after it share one limit. Any
// failure, running out of time included, is reported as notAvailable.
Ref<SecretService> service(int& status, const Deadline& deadline) {
  ErrorHolder failure;
  SecretService* raw = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &failure.error);
  status = raw ? success : notAvailable;
  return Ref<SecretService>(raw);
}

}  // namespace

bool secretServiceReachable() {
  if (!sessionBusKnown()) return false;
  ErrorHolder failure;
  Deadline deadline;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &failure.error);
  if (!bus) return false;
  // A service that is not running yet still counts if the bus could start it. The second question
  // is asked only when the first finds no owner.
  bool reachable = nameAvailable(bus, "NameHasOwner", "org.freedesktop.secrets") ||
                   nameAvailable(bus, "ListActivatableNames", "org.freedesktop.secrets");
  g_object_unref(bus);
  return reachable;
}

Loaded secretServiceLoad(const Item& item) {
  Deadline deadline;
  int status = success;
  auto secrets = service(status, deadline);
  if (!secrets) return {status, {}};
  Attributes attributes(item);
  ErrorHolder failure;
  // No SECRET_SEARCH_UNLOCK: unlocking could ask the user.
  GList* found = secret_service_search_sync(secrets.get(), schema(), attributes.table, SECRET_SEARCH_LOAD_SECRETS,
                                            deadline.cancellable(), &failure.error);
  if (failure.error) return {ioError, {}};
  if (!found) return {itemNotFound, {}};
  // Starts from the answer for a locked item, which stays unless the item proves to be unlocked.
  Loaded loaded{interactionNotAllowed, {}};
  // Only the first match is looked at, even if the search returns several.
  auto* first = static_cast<SecretItem*>(found->data);
  if (!secret_item_get_locked(first)) {
    if (SecretValue* value = secret_item_get_secret(first)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // The length is passed along so that a secret containing zero bytes is not cut short.
      loaded = {success, std::string(bytes, length)};
      secret_value_unref(value);
    } else {
      loaded = {ioError, {}};
    }
  }
  g_list_free_full(found, g_object_unref);
  return loaded;
}

int secretServiceAdd(const Item& item, const std::string& label, const std::string& data) {
  Loaded existing = secretServiceLoad(item);
  // A locked item cannot be read but does exist, so it counts as a duplicate. Only itemNotFound
  // lets the add go on; other failures are returned as they are.
  if (existing.status == success || existing.status == interactionNotAllowed) return duplicateItem;
  if (existing.status != itemNotFound) return existing.status;
  // The load above ran under its own Deadline, so the limit starts afresh for these calls.
  Deadline deadline;
  int status = success;
  auto secrets = service(status, deadline);
  if (!secrets) return status;
  ErrorHolder failure;
  Ref<SecretCollection> collection(
      secret_collection_for_alias_sync(secrets.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                       deadline.cancellable(), &failure.error));
  // Null without an error means that no collection has the default alias. That gets its own status
  // because add() in Keychain.cpp then turns to the file.
  if (!collection) return failure.error ? ioError : noDefaultKeychain;
  if (secret_collection_get_locked(collection.get())) return interactionNotAllowed;
  Attributes attributes(item);
  SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
  Ref<SecretItem> created(secret_item_create_sync(collection.get(), schema(), attributes.table, label.c_str(), value,
                                                  SECRET_ITEM_CREATE_NONE, deadline.cancellable(), &failure.error));
  secret_value_unref(value);
  return created ? success : ioError;
}

}  // namespace mirava::keychain
