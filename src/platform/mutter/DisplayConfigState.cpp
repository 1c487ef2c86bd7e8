/*
 * Turns the variant answering GetCurrentState into plain structs, and builds the arguments of
 * ApplyMonitorsConfig from such structs. The reply's whole type is checked once at the start, so
 * the helpers read children by fixed index and type; values looked up in property dictionaries are
 * type-checked there instead. Parsing is all or nothing: a helper that meets an unacceptable value
 * returns false or nullopt, which travels up until the caller gets nullopt. Physical monitors are
 * read before logical ones, which may name only connectors already collected.
 */
#include "platform/mutter/DisplayConfigState.h"

#include <gio/gio.h>

#include <cmath>
#include <memory>
#include <set>

namespace mirava::mutter {
namespace {

// Far above any real desktop; a reply past them is not mutter's.
constexpr gsize kMaxMonitors = 64;
// Counted for each monitor, not over the whole reply.
constexpr gsize kMaxModes = 4096;
// In bytes, not characters; a string of exactly this length still passes.
constexpr gsize kMaxText = 4096;
constexpr uint32_t kMaxTransform = 7;

struct Unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Owned = std::unique_ptr<GVariant, Unref>;

// The caller owns the returned reference. Used as a temporary, it lives to the end of the full
// expression, so anything read from it must be copied by then. `index` must exist: the type check
// or a child count vouches for it.
Owned child(GVariant* v, gsize index) { return Owned(g_variant_get_child_value(v, index)); }

// Copies the string, since `s` points into the variant's own memory. `out` is untouched on
// failure.
bool text(GVariant* v, std::string& out) {
  gsize length = 0;
  const char* s = g_variant_get_string(v, &length);
  if (length > kMaxText) return false;
  out.assign(s, length);
  return true;
}

bool finitePositive(double d) { return std::isfinite(d) && d > 0; }

// A property of an a{sv}: absent leaves `out` as it is; present with another type fails.
bool boolProperty(GVariant* dict, const char* key, bool& out) {
  // No expected type is passed: with one, a value of another type would also come back as null and
  // look absent.
  Owned value(g_variant_lookup_value(dict, key, nullptr));
  if (!value) return true;
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return false;
  out = g_variant_get_boolean(value.get());
  return true;
}

bool textProperty(GVariant* dict, const char* key, std::string& out) {
  Owned value(g_variant_lookup_value(dict, key, nullptr));
  if (!value) return true;
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) && text(value.get(), out);
}

// Reads an (ssss). The connector must not be empty because it is the key for every lookup; the
// other three may be. On failure `m` can be partly filled, so callers discard it.
bool identity(GVariant* v, Monitor& m) {
  return text(child(v, 0).get(), m.connector) && text(child(v, 1).get(), m.vendor) &&
         text(child(v, 2).get(), m.product) && text(child(v, 3).get(), m.serial) && !m.connector.empty();
}

std::optional<MonitorMode> mode(GVariant* v) {
  MonitorMode m;
  if (!text(child(v, 0).get(), m.id) || m.id.empty()) return std::nullopt;
  m.width = g_variant_get_int32(child(v, 1).get());
  m.height = g_variant_get_int32(child(v, 2).get());
  m.refresh = g_variant_get_double(child(v, 3).get());
  m.preferredScale = g_variant_get_double(child(v, 4).get());
  // A refresh rate of 0 is accepted, a preferred scale of 0 is not.
  if (m.width <= 0 || m.height <= 0 || !std::isfinite(m.refresh) || m.refresh < 0 || !finitePositive(m.preferredScale))
    return std::nullopt;
  // Child 5, an array of doubles, is skipped.
  Owned properties = child(v, 6);
  if (!boolProperty(properties.get(), "is-current", m.isCurrent) ||
      !boolProperty(properties.get(), "is-preferred", m.isPreferred))
    return std::nullopt;
  return m;
}

std::optional<Monitor> monitor(GVariant* v) {
  Monitor m;
  if (!identity(child(v, 0).get(), m)) return std::nullopt;
  Owned modes = child(v, 1);
  const gsize count = g_variant_n_children(modes.get());
  if (count > kMaxModes) return std::nullopt;
  int current = 0;
  for (gsize i = 0; i < count; ++i) {
    auto parsed = mode(child(modes.get(), i).get());
    if (!parsed) return std::nullopt;
    current += parsed->isCurrent;
    m.modes.push_back(std::move(*parsed));
  }
  // No current mode is allowed, but two would leave currentMode() picking by position.
  if (current > 1) return std::nullopt;
  Owned properties = child(v, 2);
  if (!boolProperty(properties.get(), "is-builtin", m.isBuiltin) ||
      !textProperty(properties.get(), "display-name", m.displayName))
    return std::nullopt;
  return m;
}

std::optional<LogicalMonitor> logicalMonitor(GVariant* v, const std::set<std::string>& known) {
  LogicalMonitor l;
  l.x = g_variant_get_int32(child(v, 0).get());
  l.y = g_variant_get_int32(child(v, 1).get());
  l.scale = g_variant_get_double(child(v, 2).get());
  l.transform = g_variant_get_uint32(child(v, 3).get());
  l.primary = g_variant_get_boolean(child(v, 4).get());
  if (!finitePositive(l.scale) || l.transform > kMaxTransform) return std::nullopt;
  Owned identities = child(v, 5);
  const gsize count = g_variant_n_children(identities.get());
  if (count == 0 || count > kMaxMonitors) return std::nullopt;
  for (gsize i = 0; i < count; ++i) {
    Monitor named;
    // The full identity must parse, though only the connector is kept to refer to the monitor.
    if (!identity(child(identities.get(), i).get(), named) || !known.count(named.connector)) return std::nullopt;
    l.connectors.push_back(std::move(named.connector));
  }
  return l;
}

bool layoutMode(GVariant* properties, std::optional<LayoutMode>& out) {
  Owned value(g_variant_lookup_value(properties, "layout-mode", nullptr));
  if (!value) return true;
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return false;
  const uint32_t mode = g_variant_get_uint32(value.get());
  // Checked before the cast, so the enum holds only its named values: 2 becomes Physical, 3 fails
  // the whole parse.
  if (mode != uint32_t(LayoutMode::Logical) && mode != uint32_t(LayoutMode::Physical)) return false;
  out = LayoutMode(mode);
  return true;
}

}  // namespace

const MonitorMode* Monitor::currentMode() const {
  for (const auto& m : modes)
    if (m.isCurrent) return &m;
  return nullptr;
}

// Points into `monitors`, so the result is good only while that vector stays unchanged.
const Monitor* DisplayConfigState::monitor(std::string_view connector) const {
  for (const auto& m : monitors)
    if (m.connector == connector) return &m;
  return nullptr;
}

const LogicalMonitor* DisplayConfigState::logicalMonitorOf(std::string_view connector) const {
  for (const auto& l : logicalMonitors)
    for (const auto& c : l.connectors)
      if (c == connector) return &l;
  return nullptr;
}

const LogicalMonitor* DisplayConfigState::primary() const {
  for (const auto& l : logicalMonitors)
    if (l.primary) return &l;
  return nullptr;
}

std::optional<DisplayConfigState> parseCurrentState(GVariant* reply) {
  // Every fixed index and typed getter below relies on this check.
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE(kCurrentStateType))) return std::nullopt;
  DisplayConfigState state;
  state.serial = g_variant_get_uint32(child(reply, 0).get());
  Owned monitors = child(reply, 1);
  const gsize monitorCount = g_variant_n_children(monitors.get());
  if (monitorCount > kMaxMonitors) return std::nullopt;
  std::set<std::string> connectors;
  for (gsize i = 0; i < monitorCount; ++i) {
    auto m = monitor(child(monitors.get(), i).get());
    // insert() reports false for a repeated connector, so two monitors named "Meta-0" reject the
    // reply. It copies the name before the monitor is moved away below.
    if (!m || !connectors.insert(m->connector).second) return std::nullopt;
    state.monitors.push_back(std::move(*m));
  }
  Owned logical = child(reply, 2);
  const gsize logicalCount = g_variant_n_children(logical.get());
  if (logicalCount > kMaxMonitors) return std::nullopt;
  int primaries = 0;
  std::set<std::string> shown;
  for (gsize i = 0; i < logicalCount; ++i) {
    auto l = logicalMonitor(child(logical.get(), i).get(), connectors);
    if (!l) return std::nullopt;
    // A connector may be shown once in total, whether the repeat is in another logical monitor or
    // this one. Must run before `l` is moved from.
    for (const auto& c : l->connectors)
      if (!shown.insert(c).second) return std::nullopt;
    primaries += l->primary;
    state.logicalMonitors.push_back(std::move(*l));
  }
  if (primaries > 1 || !layoutMode(child(reply, 3).get(), state.layoutMode)) return std::nullopt;
  return state;
}

std::optional<DisplayConfigState> parseCurrentState(std::string_view serialised) {
  // Copies the bytes, so the view need not outlive the call.
  GBytes* bytes = g_bytes_new(serialised.data(), serialised.size());
  Owned trusted;
  {
    // FALSE makes GLib validate the data. Parts not in normal form are replaced by default values
    // such as 0 or an empty array, and the result then meets the same checks as any reply.
    Owned untrusted(g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(kCurrentStateType), bytes, FALSE)));
    // A full reference already, trusted by GLib from here on.
    trusted.reset(g_variant_get_normal_form(untrusted.get()));
  }
  g_bytes_unref(bytes);
  return parseCurrentState(trusted.get());
}

// Monitors without a current mode are left out, and a logical monitor left with none is dropped.
// If Meta-0 mirrors Meta-1 and only Meta-0 has a current mode, the entry keeps Meta-0 alone.
std::vector<LogicalMonitorConfig> configOf(const DisplayConfigState& state) {
  std::vector<LogicalMonitorConfig> out;
  for (const auto& l : state.logicalMonitors) {
    LogicalMonitorConfig config{l.x, l.y, l.scale, l.transform, l.primary, {}};
    for (const auto& connector : l.connectors) {
      const Monitor* m = state.monitor(connector);
      const MonitorMode* current = m ? m->currentMode() : nullptr;
      if (current) config.monitors.push_back({connector, current->id});
    }
    if (!config.monitors.empty()) out.push_back(std::move(config));
  }
  return out;
}

GVariant* applyMonitorsConfigArguments(uint32_t serial, uint32_t method, const std::vector<LogicalMonitorConfig>& logical) {
  GVariantBuilder monitors;
  g_variant_builder_init(&monitors, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
  for (const auto& l : logical) {
    GVariantBuilder assigned;
    g_variant_builder_init(&assigned, G_VARIANT_TYPE("a(ssa{sv})"));
    // Each "@" takes over the floating value passed for it, so nothing is unreferenced here. The
    // empty dictionary needs its element type spelled out, as there is no child to infer it from.
    for (const auto& m : l.monitors)
      g_variant_builder_add(&assigned, "(ss@a{sv})", m.connector.c_str(), m.modeId.c_str(),
                            g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    // These are C varargs: each argument's type must match its format letter exactly, as nothing
    // converts it.
    g_variant_builder_add(&monitors, "(iidub@a(ssa{sv}))", l.x, l.y, l.scale, l.transform, gboolean(l.primary),
                          g_variant_builder_end(&assigned));
  }
  return g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", serial, method, g_variant_builder_end(&monitors),
                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
}

}  // namespace mirava::mutter
