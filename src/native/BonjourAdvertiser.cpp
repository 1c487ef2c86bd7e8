#include "native/BonjourAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "native/NativeTrace.h"
#include "platform/BusAddress.h"
#include "platform/BusProbe.h"

namespace mirava {

namespace {

constexpr int retryMilliseconds = 2000;
constexpr double busAnswerSeconds = 1.0;

// Everything below runs either on the poll's own thread (callbacks, with the
// poll's lock held by avahi) or under avahi_threaded_poll_lock.
class AvahiAdvertiser final : public BonjourAdvertiser {
 public:
  AvahiAdvertiser() = default;
  ~AvahiAdvertiser() override {
    if (!poll_) return;
    avahi_threaded_poll_stop(poll_);
    if (retry_) avahi_threaded_poll_get(poll_)->timeout_free(retry_);
    if (group_) avahi_entry_group_free(group_);
    if (client_) avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
  }
  AvahiAdvertiser(const AvahiAdvertiser&) = delete;
  AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

  void advertise(const BonjourService& service) override {
    if (!ensurePoll()) return;
    avahi_threaded_poll_lock(poll_);
    if (!wanted_ || wanted_->name != service.name) name_ = service.name;  // keeps a name chosen after a collision
    wanted_ = service;
    // The client is made on the poll's own thread: the caller may be waited for.
    if (!client_ && !retry_) scheduleRetry(0);
    registerService();
    avahi_threaded_poll_unlock(poll_);
  }

  void withdraw() override {
    if (!poll_) return;
    avahi_threaded_poll_lock(poll_);
    wanted_.reset();
    registered_.reset();
    if (group_) avahi_entry_group_reset(group_);
    avahi_threaded_poll_unlock(poll_);
  }

 private:
  bool ensurePoll() {
    if (poll_) return true;
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
      nativeTrace("Bonjour advertising unavailable: cannot create the Avahi event loop");
      return false;
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
      nativeTrace("Bonjour advertising unavailable: cannot start the Avahi event loop");
      return false;
    }
    return true;
  }

  // A client with NO_FAIL waits for the daemon by itself; only a missing
  // system bus makes creation fail, and then we try again later.
  void connect() {
    // libdbus waits without end for a system bus that takes the connection
    // and never answers, and this poll's lock with it: such a bus is asked
    // again later.
    const auto variable = [](const char* name) -> std::string {
      const char* value = std::getenv(name);
      return value ? value : "";
    };
    if (askBus(BusAddress::system(variable), busAnswerSeconds) == BusAnswer::silent) {
      unavailable("the system bus does not answer");
      return scheduleRetry();
    }
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &AvahiAdvertiser::clientEvent, this, &error);
    if (!client_) {
      unavailable(avahi_strerror(error));
      scheduleRetry();
    }
  }

  void scheduleRetry(int milliseconds = retryMilliseconds) {
    timeval when{};
    avahi_elapse_time(&when, milliseconds, 0);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    if (retry_) {
      api->timeout_update(retry_, &when);
    } else {
      retry_ = api->timeout_new(api, &when, &AvahiAdvertiser::retryFired, this);
    }
  }

  static void retryFired(AvahiTimeout*, void* userdata) {
    auto* self = static_cast<AvahiAdvertiser*>(userdata);
    const AvahiPoll* api = avahi_threaded_poll_get(self->poll_);
    api->timeout_free(self->retry_);
    self->retry_ = nullptr;
    if (!self->client_) self->connect();
    self->registerService();
  }

  void unavailable(const char* why) {
    if (tracedUnavailable_) return;
    tracedUnavailable_ = true;
    nativeTrace(std::string("Bonjour advertising unavailable (") + why + "); still listening");
  }

  static void clientEvent(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiAdvertiser*>(userdata);
    if (!self->client_) self->client_ = client;  // first call comes from inside avahi_client_new
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->registerService();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        if (self->group_) avahi_entry_group_reset(self->group_);
        self->registered_.reset();
        break;
      case AVAHI_CLIENT_CONNECTING:
        self->unavailable("no avahi-daemon");
        break;
      case AVAHI_CLIENT_FAILURE: {
        // The daemon went away: start over with a fresh client, which waits for it.
        if (self->group_) avahi_entry_group_free(self->group_);
        self->group_ = nullptr;
        self->registered_.reset();
        avahi_client_free(client);
        self->client_ = nullptr;
        self->connect();
        break;
      }
    }
  }

  static void groupEvent(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<AvahiAdvertiser*>(userdata);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        nativeTrace("Bonjour service registered: " + self->name_);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION: {
        char* other = avahi_alternative_service_name(self->name_.c_str());
        nativeTrace("Bonjour name " + self->name_ + " is taken; trying " + other);
        self->name_ = other;
        avahi_free(other);
        self->registered_.reset();
        self->group_ = group;
        self->registerService();
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        nativeTrace(std::string("Bonjour registration failed: ") +
                    avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
      default:
        break;
    }
  }

  void registerService() {
    if (!client_ || avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) return;
    if (!group_) {
      group_ = avahi_entry_group_new(client_, &AvahiAdvertiser::groupEvent, this);
      if (!group_) {
        nativeTrace(std::string("Bonjour registration failed: ") + avahi_strerror(avahi_client_errno(client_)));
        return;
      }
    }
    AvahiStringList* txt = nullptr;
    if (wanted_) {
      for (auto it = wanted_->txt.rbegin(); it != wanted_->txt.rend(); ++it) {
        txt = avahi_string_list_add_pair_arbitrary(txt, it->first.c_str(), it->second.data(), it->second.size());
      }
    }
    // Only the TXT record changed: update it in place, without probing the name again.
    if (wanted_ && registered_ && registered_->name == name_ && registered_->type == wanted_->type &&
        registered_->port == wanted_->port && !avahi_entry_group_is_empty(group_)) {
      int updated = avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                                AvahiPublishFlags(0), name_.c_str(),
                                                                wanted_->type.c_str(), nullptr, txt);
      avahi_string_list_free(txt);
      if (updated < 0) nativeTrace(std::string("Bonjour update failed: ") + avahi_strerror(updated));
      return;
    }
    avahi_entry_group_reset(group_);
    registered_.reset();
    if (!wanted_) {
      avahi_string_list_free(txt);
      return;
    }
    int result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                      name_.c_str(), wanted_->type.c_str(), nullptr, nullptr,
                                                      wanted_->port, txt);
    avahi_string_list_free(txt);
    if (result == AVAHI_ERR_COLLISION) {
      groupEvent(group_, AVAHI_ENTRY_GROUP_COLLISION, this);
      return;
    }
    if (result < 0 || (result = avahi_entry_group_commit(group_)) < 0) {
      nativeTrace(std::string("Bonjour registration failed: ") + avahi_strerror(result));
      return;
    }
    registered_ = BonjourService{name_, wanted_->type, wanted_->port, {}};
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  AvahiTimeout* retry_ = nullptr;
  std::optional<BonjourService> wanted_;
  std::optional<BonjourService> registered_;  // name, type and port committed to the group
  std::string name_;
  bool tracedUnavailable_ = false;
};

}  // namespace

std::unique_ptr<BonjourAdvertiser> makeAvahiAdvertiser() { return std::make_unique<AvahiAdvertiser>(); }

}  // namespace mirava
