/*
 * Runs all D-Bus traffic with mutter on one thread and turns replies and signals into deliveries
 * on the caller's queue. Public calls post work to the thread's context, whenReady opens the bus
 * connection on first demand, and the work then makes its asynchronous calls. A cast goes through
 * CreateSession, RecordVirtual or RecordMonitor, and Start, and is delivered once Start is
 * answered and the PipeWire node is known. Connection, owners and sessions belong to that thread
 * alone, so they need no lock; shutdown cuts deliveries first, then stops and joins the thread.
 */
#include "platform/mutter/MutterWorker.h"

#include "platform/BusAddress.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <map>

namespace mirava::mutter {
namespace {

constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// The values index both kServiceNames and Impl::owners, so the order of the three must agree.
enum Service { kScreenCast = 0, kDisplayConfig = 1 };
constexpr const char* kServiceNames[] = {kScreenCastName, kDisplayConfigName};

// Delivery stops for good once the owner cuts the lifeline; the lock also
// makes the cut wait for a delivery that is running on another thread.
struct Lifeline {
  // Recursive, so that a delivered callback can itself shut the worker down on the same thread.
  std::recursive_mutex lock;
  bool alive = true;
};

// Sorts a GDBus error into a Failure. Local time-outs come first, then errors sent by the peer,
// where the bus's own names for a missing owner or missing reply are told apart from a true
// rejection. What is left, such as a closed connection, counts as Unreachable.
Failure failureOf(GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return {Failure::Kind::TimedOut, "", "no answer in time"};
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    std::string errorName = name ? name : "";
    g_free(name);
    // Must follow the reading of the name: stripping removes the "GDBus.Error:<name>: " prefix, so
    // that only the sender's own text remains for the message.
    g_dbus_error_strip_remote_error(error);
    Failure::Kind kind = Failure::Kind::Rejected;
    if (errorName == "org.freedesktop.DBus.Error.ServiceUnknown" || errorName == "org.freedesktop.DBus.Error.NameHasNoOwner")
      kind = Failure::Kind::NoService;
    else if (errorName == "org.freedesktop.DBus.Error.NoReply" || errorName == "org.freedesktop.DBus.Error.Timeout")
      kind = Failure::Kind::TimedOut;
    return {kind, errorName, error->message};
  }
  // GDBus reports this when a reply does not match the type the call asked for.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) return {Failure::Kind::BadReply, "", error->message};
  return {Failure::Kind::Unreachable, "", error->message};
}

// The string or object path of a one-member reply whose type GDBus has checked.
std::string firstString(GVariant* reply) {
  GVariant* first = g_variant_get_child_value(reply, 0);
  // Copied here, because the characters belong to the child that is released next.
  std::string out = g_variant_get_string(first, nullptr);
  g_variant_unref(first);
  return out;
}

Failure badReply(const char* method) { return {Failure::Kind::BadReply, "", std::string("unexpected reply to ") + method}; }

}  // namespace

struct MutterWorker::Impl {
  using Reply = std::function<void(GVariant* reply, std::optional<Failure> failure)>;

  // A cast from CreateSession until it stops; keyed by its session path once known.
  struct Session {
    // Outlives the session: the delivered cast keeps using this object, and stopCast compares it
    // by identity.
    std::shared_ptr<CastState> state = std::make_shared<CastState>();
    std::string connector;
    CursorMode cursor = CursorMode::Hidden;
    std::function<void(Result<std::shared_ptr<CastState>>)> done;  // empty once delivered
    // Kept after the cast is delivered, unlike streamSubscription, so that a later end of the
    // session is still heard.
    guint closedSubscription = 0;
    guint streamSubscription = 0;
    GSource* nodeTimer = nullptr;
    // Start's reply and the stream signal can come in either order; the one that finds the other's
    // flag set finishes the cast.
    bool started = false;
    bool nodeSeen = false;
    // Set once by forget; replies that arrive afterwards check it and do nothing.
    bool over = false;
  };

  Queue& queue;
  // 5 seconds become 5000 ms; zero or a negative value becomes 1 ms.
  const guint timeoutMs;
  const Events events;
  const std::string address;
  std::shared_ptr<Lifeline> life = std::make_shared<Lifeline>();

  GMainContext* context = g_main_context_new();
  // Set from the thread that shuts down, hence atomic. The plain flag below is its counterpart for
  // code on the worker thread, where callbacks read it to discard their results.
  std::atomic<bool> quit{false};
  bool stopping = false;
  GCancellable* cancellable = g_cancellable_new();

  // Up means more than connected: both name owners have been asked for and answered. Until then
  // new work waits.
  enum class Link { Down, Connecting, Up } link = Link::Down;
  GDBusConnection* connection = nullptr;
  GCancellable* connectCancellable = nullptr;
  GSource* connectTimer = nullptr;
  bool connectTimedOut = false;
  // Work that arrived while the link was not Up; connected() answers all of it at once.
  std::vector<std::function<void(std::optional<Failure>)>> waiting;
  std::vector<guint> busSubscriptions;
  gulong closedHandler = 0;
  // Unique bus names such as ":1.42", empty while nobody owns the service. Signals carry the
  // sender's unique name, so these are what they are compared with.
  std::string owners[2];
  int ownersPending = 0;
  std::optional<Failure> ownersFailure;
  std::map<std::string, std::shared_ptr<Session>> sessions;

  Impl(Queue& q, double timeoutSeconds, Events e)
      : queue(q),
        timeoutMs(guint(timeoutSeconds > 0 ? timeoutSeconds * 1000 : 1)),
        events(std::move(e)),
        address(BusAddress::sessionForClients()) {}

  ~Impl() {
    g_object_unref(cancellable);
    g_main_context_unref(context);
  }

  // The closure shares the lifeline, not Impl, so one still queued after the worker is gone finds
  // alive false and does nothing.
  void deliver(std::function<void()> work) {
    queue.async([life = life, work = std::move(work)] {
      std::lock_guard<std::recursive_mutex> hold(life->lock);
      if (life->alive) work();
    });
  }

  // ---- timers and calls, all on this thread's context

  GSource* startTimer(std::function<void()> fire) {
    GSource* source = g_timeout_source_new(timeoutMs);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fire)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    return source;
  }

  // Clears the caller's pointer, so stopping twice or stopping an unset timer does nothing. For a
  // session's timer it also breaks a cycle, as the timer's callback holds the session that holds
  // the timer.
  static void stopTimer(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }

  struct CallData {
    Impl* impl;
    Reply done;
  };

  // A null replyType accepts a reply of any shape. NO_AUTO_START keeps a call from launching a
  // service that nobody runs; it fails as NoService instead.
  void call(const char* destination, const std::string& path, const char* interface, const char* method, GVariant* args,
            const char* replyType, Reply done) {
    g_dbus_connection_call(connection, destination, path.c_str(), interface, method, args,
                           replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, int(timeoutMs),
                           cancellable, &Impl::callDone, new CallData{this, std::move(done)});
  }

  // Completes a call: done gets either a reply, valid only during the call, or a failure, never
  // both. While stopping, done is dropped unrun, but taking ownership of the data still frees what
  // it captured.
  static void callDone(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallData> call(static_cast<CallData*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!call->impl->stopping) {
      if (reply)
        call->done(reply, std::nullopt);
      else
        call->done(nullptr, failureOf(error));
    }
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
  }

  // Fire and forget: sent without asking for a reply.
  void send(const char* destination, const std::string& path, const char* interface, const char* method) {
    if (connection)
      g_dbus_connection_call(connection, destination, path.c_str(), interface, method, nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  }

  // Signals arrive on the worker's context, because run() made it the thread default before
  // anything subscribes.
  guint subscribe(const char* sender, const char* interface, const char* member, const char* path) {
    return g_dbus_connection_signal_subscribe(connection, sender, interface, member, path, nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, &Impl::signal, this, nullptr);
  }

  void unsubscribe(guint& id) {
    if (id && connection) g_dbus_connection_signal_unsubscribe(connection, id);
    id = 0;
  }

  // ---- the connection

  void whenReady(std::function<void(std::optional<Failure>)> then) {
    if (link == Link::Up) return then(std::nullopt);
    waiting.push_back(std::move(then));
    if (link == Link::Down) connect();
  }

  void connect() {
    link = Link::Connecting;
    if (address.empty()) return connected(Failure{Failure::Kind::Unreachable, "", "no session bus address"});
    connectTimedOut = false;
    connectCancellable = g_cancellable_new();
    // Opening a connection takes no time-out of its own, so this timer cancels it. The flag lets
    // connectDone report TimedOut instead of a plain cancellation.
    connectTimer = startTimer([this] {
      stopTimer(connectTimer);
      connectTimedOut = true;
      g_cancellable_cancel(connectCancellable);
    });
    g_dbus_connection_new_for_address(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, connectCancellable, &Impl::connectDone, this);
  }

  static void connectDone(GObject*, GAsyncResult* result, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    GError* error = nullptr;
    GDBusConnection* made = g_dbus_connection_new_for_address_finish(result, &error);
    // run() has already stopped the timer and releases the cancellable itself, so only the results
    // are freed here.
    if (impl->stopping) {
      if (made) g_object_unref(made);
      if (error) g_error_free(error);
      return;
    }
    stopTimer(impl->connectTimer);
    g_clear_object(&impl->connectCancellable);
    if (!made) {
      Failure failure = impl->connectTimedOut ? Failure{Failure::Kind::TimedOut, "", "the session bus did not answer in time"}
                                              : Failure{Failure::Kind::Unreachable, "", error->message};
      g_error_free(error);
      return impl->connected(failure);
    }
    impl->connection = made;
    impl->watch();
  }

  // Subscribes to what the client follows, then learns who owns mutter's names.
  void watch() {
    // With TRUE, GIO would end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    closedHandler = g_signal_connect(connection, "closed", G_CALLBACK(&Impl::connectionClosed), this);
    busSubscriptions.push_back(subscribe(kBusName, kBusName, "NameOwnerChanged", kBusPath));
    busSubscriptions.push_back(subscribe(nullptr, kDisplayConfigName, "MonitorsChanged", kDisplayConfigPath));
    ownersPending = 2;
    ownersFailure.reset();
    for (int service : {kScreenCast, kDisplayConfig}) {
      call(kBusName, kBusPath, kBusName, "GetNameOwner", g_variant_new("(s)", kServiceNames[service]), "(s)",
           [this, service](GVariant* reply, std::optional<Failure> failure) {
             if (reply)
               owners[service] = firstString(reply);
             else if (failure->kind != Failure::Kind::NoService)
               ownersFailure = failure;
             if (--ownersPending == 0) ownersKnown();
           });
    }
  }

  void ownersKnown() {
    if (ownersFailure) {
      Failure failure = *ownersFailure;
      // Before connected(), so that a waiter that tries again starts from a clean Down state and
      // not from the connection that failed.
      drop();
      return connected(failure);
    }
    connected(std::nullopt);
  }

  // The link is set and the list emptied before the waiters run, because a waiter may call
  // whenReady again: it then sees the new state, and its entry joins the next attempt, not this
  // loop.
  void connected(std::optional<Failure> failure) {
    link = failure ? Link::Down : Link::Up;
    auto ready = std::move(waiting);
    waiting.clear();
    for (auto& then : ready) then(failure);
  }

  // Forgets the connection: every cast ends, the next call connects anew.
  void drop() {
    for (auto& id : busSubscriptions) unsubscribe(id);
    busSubscriptions.clear();
    endSessions(Failure{Failure::Kind::Unreachable, "", "the session bus connection closed"});
    if (closedHandler) g_signal_handler_disconnect(connection, closedHandler);
    closedHandler = 0;
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_clear_object(&connection);
    owners[kScreenCast].clear();
    owners[kDisplayConfig].clear();
    link = Link::Down;
  }

  static void connectionClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // While still connecting, the owner queries fail with the connection and ownersKnown does the
    // clean-up, so doing it here as well would drop twice.
    if (impl->stopping || impl->link != Link::Up) return;
    impl->drop();
    impl->availabilityChanged();
  }

  void availabilityChanged() {
    if (!events.availabilityChanged) return;
    // The value is taken now, on the worker thread, since owners must not be read from the
    // delivery queue.
    deliver([notify = events.availabilityChanged, now = availability()] { notify(now); });
  }

  Availability availability() const { return {!owners[kScreenCast].empty(), !owners[kDisplayConfig].empty()}; }

  // ---- signals

  static void signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar* member,
                     GVariant* parameters, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->stopping) return;
    const std::string from = sender ? sender : "";
    const std::string name = member;
    if (name == "NameOwnerChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
      const gchar *service, *oldOwner, *newOwner;
      g_variant_get(parameters, "(&s&s&s)", &service, &oldOwner, &newOwner);
      impl->ownerChanged(service, oldOwner, newOwner);
    } else if (name == "MonitorsChanged") {
      if (from == impl->owners[kDisplayConfig] && impl->events.monitorsChanged)
        impl->deliver([notify = impl->events.monitorsChanged] { notify(); });
    } else if (from == impl->owners[kScreenCast] && !from.empty()) {
      if (name == "Closed")
        impl->sessionClosed(path);
      else if (name == "PipeWireStreamAdded" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) {
        guint32 node = 0;
        g_variant_get(parameters, "(u)", &node);
        impl->streamAdded(path, node);
      }
    }
  }

  // A restart of mutter shows as two changes: ":1.5" to "" ends the casts and reports the loss,
  // then "" to ":1.9" reports the return and finds no casts to end.
  void ownerChanged(const std::string& service, const std::string& oldOwner, const std::string& newOwner) {
    for (int s : {kScreenCast, kDisplayConfig}) {
      if (service != kServiceNames[s]) continue;
      owners[s] = newOwner;
      // The sessions lived in the mutter that left; a new one knows none of them.
      if (s == kScreenCast && !oldOwner.empty()) endSessions(Failure{Failure::Kind::Closed, "", "mutter left the bus"});
      availabilityChanged();
    }
  }

  // ---- casts

  void record(std::shared_ptr<Session> session) {
    call(kScreenCastName, kScreenCastPath, kScreenCastName, "CreateSession",
         g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), "(o)",
         [this, session](GVariant* reply, std::optional<Failure> failure) {
           if (!reply) return finish(*session, std::move(*failure));
           const std::string path = firstString(reply);
           session->state->sessionPath = path;
           sessions[path] = session;
           session->closedSubscription = subscribe(nullptr, kSessionInterface, "Closed", path.c_str());
           recordStream(session);
         });
  }

  void recordStream(std::shared_ptr<Session> session) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "cursor-mode", g_variant_new_uint32(uint32_t(session->cursor)));
    const bool virtualMonitor = session->connector.empty();
    GVariant* args = virtualMonitor ? g_variant_new("(a{sv})", &properties)
                                    : g_variant_new("(sa{sv})", session->connector.c_str(), &properties);
    call(kScreenCastName, session->state->sessionPath, kSessionInterface, virtualMonitor ? "RecordVirtual" : "RecordMonitor",
         args, "(o)", [this, session](GVariant* reply, std::optional<Failure> failure) {
           // The session may have been closed, or mutter may have left, while the call was under
           // way; its failure is already delivered.
           if (session->over) return;
           if (!reply) return finish(*session, std::move(*failure));
           session->state->streamPath = firstString(reply);
           // Subscribed before Start is sent, so that the signal announcing the node cannot slip
           // past.
           session->streamSubscription =
               subscribe(nullptr, kStreamInterface, "PipeWireStreamAdded", session->state->streamPath.c_str());
           start(session);
         });
  }

  void start(std::shared_ptr<Session> session) {
    // Bounds the wait for the signal, which no call time-out covers. If it fires, finish marks the
    // session over and a late reply to Start is ignored.
    session->nodeTimer = startTimer([this, session] {
      stopTimer(session->nodeTimer);
      finish(*session, Failure{Failure::Kind::TimedOut, "", "mutter named no PipeWire stream in time"});
    });
    call(kScreenCastName, session->state->sessionPath, kSessionInterface, "Start", nullptr, "()",
         [this, session](GVariant* reply, std::optional<Failure> failure) {
           if (session->over) return;
           if (!reply) return finish(*session, std::move(*failure));
           session->started = true;
           // If the node came first, streamAdded has only noted it, and the cast is complete now;
           // otherwise streamAdded finishes it.
           if (session->nodeSeen) finish(*session, std::nullopt);
         });
  }

  void streamAdded(const std::string& streamPath, uint32_t node) {
    for (auto& [path, session] : sessions) {
      // A node already seen is kept, so a repeated signal cannot change the id of a delivered
      // cast.
      if (session->state->streamPath != streamPath || session->nodeSeen) continue;
      session->state->nodeId = node;
      session->nodeSeen = true;
      if (session->started) finish(*session, std::nullopt);
      return;
    }
  }

  // Ends the making of a cast: delivered when it worked, stopped and forgotten when not.
  void finish(Session& session, std::optional<Failure> failure) {
    stopTimer(session.nodeTimer);
    unsubscribe(session.streamSubscription);
    if (failure) forget(session, true);
    if (!session.done) return;
    auto done = std::move(session.done);
    // A moved-from function has no defined content, and an empty done is what tells sessionEnded
    // that the cast was delivered.
    session.done = nullptr;
    if (failure)
      deliver([done, failure = *failure] { done(failure); });
    else
      deliver([done, state = session.state] { done(state); });
  }

  // Takes a session off the books, once: over guards against repeats. stop is false when mutter
  // has already ended the session, so no Stop goes to a path that is gone. An empty path means
  // CreateSession never succeeded, so there is no map entry either.
  void forget(Session& session, bool stop) {
    if (session.over) return;
    session.over = true;
    stopTimer(session.nodeTimer);
    unsubscribe(session.streamSubscription);
    unsubscribe(session.closedSubscription);
    const std::string path = session.state->sessionPath;
    if (path.empty()) return;
    if (stop) send(kScreenCastName, path, kSessionInterface, "Stop");
    sessions.erase(path);
  }

  // The session ended without being asked: a cast still in the making fails,
  // a made one tells its object.
  void sessionEnded(std::shared_ptr<Session> session, const Failure& failure) {
    forget(*session, false);
    if (session->done) return finish(*session, failure);
    deliver([state = session->state] {
      // The cast's object clears closed under this lock, so the notice cannot overlap with that.
      // The copy lets the callback clear the member while it runs.
      std::lock_guard<std::recursive_mutex> hold(state->lock);
      if (auto closed = state->closed) closed();
    });
  }

  void sessionClosed(const std::string& path) {
    auto found = sessions.find(path);
    if (found == sessions.end()) return;
    sessionEnded(found->second, Failure{Failure::Kind::Closed, "", "the session closed"});
  }

  void endSessions(const Failure& failure) {
    // Moved out first, because forget erases from sessions and would otherwise invalidate this
    // loop.
    auto ending = std::move(sessions);
    sessions.clear();
    for (auto& [path, session] : ending) sessionEnded(session, failure);
  }

  void stopCast(const std::shared_ptr<CastState>& state) {
    auto found = sessions.find(state->sessionPath);
    // A stop can arrive after its session has ended. The path alone is not enough, as a restarted
    // mutter might use the same one again, so the state must be the same object.
    if (found == sessions.end() || found->second->state != state) return;
    auto session = found->second;
    forget(*session, true);
  }

  // ---- the thread

  void run() {
    g_main_context_push_thread_default(context);
    while (!quit.load()) g_main_context_iteration(context, TRUE);
    // Set before the cancelling, so that the cancelled calls coming back in drain() free their
    // data without running their callbacks.
    stopping = true;
    g_cancellable_cancel(cancellable);
    if (connectCancellable) g_cancellable_cancel(connectCancellable);
    stopTimer(connectTimer);
    for (auto& [path, session] : sessions) {
      stopTimer(session->nodeTimer);
      unsubscribe(session->streamSubscription);
      unsubscribe(session->closedSubscription);
    }
    sessions.clear();
    waiting.clear();
    drain();
    if (connection) {
      for (auto& id : busSubscriptions) unsubscribe(id);
      if (closedHandler) g_signal_handler_disconnect(connection, closedHandler);
      // Our name leaving the bus ends every session mutter keeps for us.
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
      g_clear_object(&connection);
    }
    g_clear_object(&connectCancellable);
    drain();
    g_main_context_pop_thread_default(context);
  }

  // Runs what is ready now (cancelled calls hand back their data here).
  void drain() {
    for (int i = 0; i < 1000 && g_main_context_iteration(context, FALSE); ++i) {
    }
  }
};

MutterWorker::MutterWorker(Queue& deliverOn, double timeoutSeconds, Events events)
    : impl_(std::make_shared<Impl>(deliverOn, timeoutSeconds, std::move(events))) {
  // The thread holds its own reference, so Impl lasts until run() has returned.
  thread_ = std::thread([impl = impl_] { impl->run(); });
}

MutterWorker::~MutterWorker() { shutdown(); }

void MutterWorker::shutdown() {
  {
    // Taken first: this waits for a delivery running on another thread and blocks all later ones,
    // so no callback runs during or after the join.
    std::lock_guard<std::recursive_mutex> hold(impl_->life->lock);
    impl_->life->alive = false;
  }
  {
    std::lock_guard<std::mutex> hold(postLock_);
    if (!running_) return;
    // Changed under postLock_ before quit is set, so post cannot add work to a context that nobody
    // will run again. A second call returns above.
    running_ = false;
  }
  impl_->quit.store(true);
  // The loop may be blocked waiting for events; without this it would not notice quit until
  // something else arrived.
  g_main_context_wakeup(impl_->context);
  if (thread_.joinable()) thread_.join();
}

void MutterWorker::post(std::function<void(Impl&)> work) {
  std::lock_guard<std::mutex> hold(postLock_);
  if (!running_) return;
  struct Posted {
    std::shared_ptr<Impl> impl;
    std::function<void(Impl&)> work;
  };
  // A caller's thread has another default context, so this queues the work for the worker thread
  // and does not run it in place.
  g_main_context_invoke_full(
      impl_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        if (!posted->impl->stopping) posted->work(*posted->impl);
        return G_SOURCE_REMOVE;
      },
      new Posted{impl_, std::move(work)}, [](gpointer data) { delete static_cast<Posted*>(data); });
}

void MutterWorker::availability(std::function<void(Result<Availability>)> done) {
  post([done = std::move(done)](Impl& impl) {
    // A plain reference to impl is enough: waiters and calls live inside Impl and are run or
    // dropped before its thread ends. What goes to the delivery queue captures only done and
    // values.
    impl.whenReady([&impl, done](std::optional<Failure> failure) {
      if (failure)
        impl.deliver([done, failure = *failure] { done(failure); });
      else
        impl.deliver([done, now = impl.availability()] { done(now); });
    });
  });
}

void MutterWorker::currentState(std::function<void(Result<DisplayConfigState>)> done) {
  post([done = std::move(done)](Impl& impl) {
    impl.whenReady([&impl, done](std::optional<Failure> failure) {
      if (failure) return impl.deliver([done, failure = *failure] { done(failure); });
      // No reply type is given, so the shape is judged by parseCurrentState. A reply it cannot
      // read has no failure of its own and becomes BadReply.
      impl.call(kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName, "GetCurrentState", nullptr, nullptr,
                [&impl, done](GVariant* reply, std::optional<Failure> failure) {
                  std::optional<DisplayConfigState> state;
                  if (reply) state = parseCurrentState(reply);
                  Result<DisplayConfigState> result = state ? Result<DisplayConfigState>(std::move(*state))
                                                      : Result<DisplayConfigState>(failure ? *failure : badReply("GetCurrentState"));
                  impl.deliver([done, result = std::move(result)] { done(result); });
                });
    });
  });
}

void MutterWorker::applyMonitorsConfig(uint32_t serial, std::vector<LogicalMonitorConfig> logical,
                                       std::function<void(std::optional<Failure>)> done) {
  post([serial, logical = std::move(logical), done = std::move(done)](Impl& impl) {
    impl.whenReady([&impl, serial, logical, done](std::optional<Failure> failure) {
      // Passed on as the optional it is, since for this call an empty one means success.
      if (failure) return impl.deliver([done, failure] { done(failure); });
      // Method 1: temporary, as a settings panel's "keep these settings?" trial; nothing is stored.
      impl.call(kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName, "ApplyMonitorsConfig",
                applyMonitorsConfigArguments(serial, 1, logical), "()",
                [&impl, done](GVariant*, std::optional<Failure> failure) { impl.deliver([done, failure] { done(failure); }); });
    });
  });
}

void MutterWorker::record(std::string connector, CursorMode cursor,
                          std::function<void(Result<std::shared_ptr<CastState>>)> done) {
  post([connector = std::move(connector), cursor, done = std::move(done)](Impl& impl) {
    auto session = std::make_shared<Impl::Session>();
    session->connector = connector;
    session->cursor = cursor;
    // From here the session owns the callback, and finish is what answers it, for a failed
    // connection just as for a finished cast.
    session->done = done;
    impl.whenReady([&impl, session](std::optional<Failure> failure) {
      if (failure) return impl.finish(*session, *failure);
      impl.record(session);
    });
  });
}

void MutterWorker::stopCast(std::shared_ptr<CastState> cast) {
  post([cast = std::move(cast)](Impl& impl) { impl.stopCast(cast); });
}

// Returns string literals, which the caller must not free.
const char* toString(Failure::Kind kind) {
  switch (kind) {
    case Failure::Kind::Unreachable: return "unreachable";
    case Failure::Kind::NoService: return "no service";
    case Failure::Kind::TimedOut: return "timed out";
    case Failure::Kind::Rejected: return "rejected";
    case Failure::Kind::BadReply: return "bad reply";
    case Failure::Kind::Closed: return "closed";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

}  // namespace mirava::mutter
