/*
 * Opens a screen cast over D-Bus and reports the PipeWire node it delivers. Both public factories
 * go through one routine, which connects, creates a session, asks for a stream, subscribes to that
 * stream's signal, starts the session and runs a private main context until the signal has stored
 * the node. A failure at any step returns null, and destroying the half-built object undoes
 * whatever was set up. Stopping needs the connection still open, so it comes before the connection
 * is closed.
 */
#include "support/wayland/MutterScreenCast.h"

#include <gio/gio.h>

#include <chrono>

namespace mirava::test {

namespace {

// Bounds each D-Bus call on its own; the wait for the signal has a separate limit, so a slow start
// can take longer than either.
constexpr int kCallLimitMs = 20000;
constexpr auto kSignalLimit = std::chrono::seconds(20);

const char* kService = "org.gnome.Mutter.ScreenCast";

}  // namespace

// Owns the context, the connection and the subscription. The subscription holds a raw pointer to
// this object, so it must not outlive it.
struct MutterScreenCast::Impl {
  GMainContext* context = nullptr;
  GDBusConnection* connection = nullptr;
  std::string session;
  guint subscription = 0;
  std::optional<std::uint32_t> node;
  bool stopped = false;

  // Null checks let this run after a failure at any step. The subscription goes first because its
  // callback writes into this object.
  ~Impl() {
    if (connection) {
      if (subscription) g_dbus_connection_signal_unsubscribe(connection, subscription);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (context) g_main_context_unref(context);
  }

  // The reply, or empty with `why` set.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args,
                 const char* replyType, std::string* why) {
    // The call consumes a floating `args`, so callers never unref it; a non-null reply is theirs
    // to unref.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, kService, path.c_str(), interface, method, args,
                                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &error);
    if (!reply && why) *why = std::string(method) + ": " + (error ? error->message : "no reply");
    if (error) g_error_free(error);
    return reply;
  }

  // Runs only while record() iterates the context, so `node` needs no lock.
  static void added(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                    gpointer data) {
    guint32 node = 0;
    g_variant_get(parameters, "(u)", &node);
    static_cast<Impl*>(data)->node = node;
  }
};

MutterScreenCast::MutterScreenCast() : impl_(std::make_unique<Impl>()) {}

MutterScreenCast::~MutterScreenCast() {
  stop();
  impl_.reset();
}

std::unique_ptr<MutterScreenCast> MutterScreenCast::recordVirtual(const std::string& busAddress,
                                                                  std::uint32_t cursorMode, std::string* why) {
  return record(busAddress, "RecordVirtual", "", cursorMode, why);
}

std::unique_ptr<MutterScreenCast> MutterScreenCast::recordMonitor(const std::string& busAddress,
                                                                  const std::string& connector,
                                                                  std::uint32_t cursorMode, std::string* why) {
  return record(busAddress, "RecordMonitor", connector, cursorMode, why);
}

std::unique_ptr<MutterScreenCast> MutterScreenCast::record(const std::string& busAddress, const std::string& method,
                                                           const std::string& connector, std::uint32_t cursorMode,
                                                           std::string* why) {
  std::unique_ptr<MutterScreenCast> cast(new MutterScreenCast());
  Impl& s = *cast->impl_;
  // A context of its own, so that the signal is dispatched only here.
  s.context = g_main_context_new();
  // GDBus delivers a signal to the context that was the thread's default when it was subscribed
  // to. Every return after this push must pop it again.
  g_main_context_push_thread_default(s.context);
  GError* error = nullptr;
  s.connection = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // Keeps a text that call() has already written, since that one carries the D-Bus error; the
  // step's bare name is only the fallback.
  auto fail = [&](const std::string& text) -> std::unique_ptr<MutterScreenCast> {
    if (why && why->empty()) *why = text;
    g_main_context_pop_thread_default(s.context);
    return nullptr;
  };
  if (!s.connection) {
    std::string text = error ? error->message : "no connection";
    if (error) g_error_free(error);
    return fail(text);
  }
  GVariant* reply = s.call("/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast", "CreateSession",
                           g_variant_new_parsed("(@a{sv} {},)"), "(o)", why);
  if (!reply) return fail("CreateSession");
  const gchar* session = nullptr;
  g_variant_get(reply, "(&o)", &session);
  // `session` points into the reply, so it is copied before the unref.
  s.session = session;
  g_variant_unref(reply);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(cursorMode));
  // RecordMonitor takes the connector ahead of the options, RecordVirtual the options alone.
  // Either way g_variant_new consumes the builder.
  GVariant* args = method == "RecordMonitor" ? g_variant_new("(sa{sv})", connector.c_str(), &options)
                                             : g_variant_new("(a{sv})", &options);
  reply = s.call(s.session, "org.gnome.Mutter.ScreenCast.Session", method.c_str(), args, "(o)", why);
  if (!reply) return fail(method);
  const gchar* stream = nullptr;
  g_variant_get(reply, "(&o)", &stream);
  // Subscribed before Start, as a signal sent earlier than the subscription would be lost and the
  // wait would run out. `stream` borrows from the reply, which is therefore released only
  // afterwards.
  s.subscription = g_dbus_connection_signal_subscribe(s.connection, kService, "org.gnome.Mutter.ScreenCast.Stream",
                                                      "PipeWireStreamAdded", stream, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, &Impl::added, &s, nullptr);
  g_variant_unref(reply);
  reply = s.call(s.session, "org.gnome.Mutter.ScreenCast.Session", "Start", nullptr, nullptr, why);
  if (!reply) return fail("Start");
  g_variant_unref(reply);
  const auto deadline = std::chrono::steady_clock::now() + kSignalLimit;
  // A tick, so that each blocking iteration ends in time to look at the clock.
  GSource* tick = g_timeout_source_new(50);
  // Continuing keeps the tick firing every 50 ms; a single shot would leave a later iteration
  // blocked past the deadline.
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, s.context);
  while (!s.node && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(s.context, TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
  // The session is already started here; the destructor's stop() ends it.
  if (!s.node) return fail("no PipeWireStreamAdded");
  cast->node_ = *s.node;
  g_main_context_pop_thread_default(s.context);
  return cast;
}

// Does nothing before a session exists or on a second call. The flag is set ahead of the call, so
// a failed Stop is not tried again by the destructor.
void MutterScreenCast::stop() {
  Impl& s = *impl_;
  if (s.stopped || !s.connection || s.session.empty()) return;
  s.stopped = true;
  if (GVariant* reply = s.call(s.session, "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr, nullptr, nullptr))
    g_variant_unref(reply);
}

}  // namespace mirava::test
