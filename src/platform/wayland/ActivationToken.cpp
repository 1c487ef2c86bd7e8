#include "platform/wayland/ActivationToken.h"

#include <poll.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>

#include "xdg-activation-v1-client.h"

namespace mirava::wayland {

namespace {

struct Request {
  xdg_activation_v1* activation = nullptr;
  std::optional<std::string> token;
};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* request = static_cast<Request*>(data);
  if (!request->activation && interface && std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
    request->activation = static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registryListener = {&global, &globalRemove};

void done(void* data, xdg_activation_token_v1*, const char* token) {
  static_cast<Request*>(data)->token = std::string(token ? token : "");
}
const xdg_activation_token_v1_listener tokenListener = {&done};

// Dispatches until `finished` holds, the connection fails or `deadline` passes.
template <class Finished>
bool dispatchUntil(wl_display* display, std::chrono::steady_clock::time_point deadline, Finished finished) {
  while (!finished()) {
    while (wl_display_prepare_read(display) != 0)
      if (wl_display_dispatch_pending(display) < 0) return false;
    if (finished()) {
      wl_display_cancel_read(display);
      return true;
    }
    wl_display_flush(display);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{wl_display_get_fd(display), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      wl_display_cancel_read(display);
      return false;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> requestActivationToken(const std::string& appID, int timeoutMillis) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  Request request;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registryListener, &request);
  // The globals have all been told once the first sync answers.
  bool listed = false;
  wl_callback* sync = wl_display_sync(display);
  static const wl_callback_listener syncListener = {[](void* data, wl_callback*, std::uint32_t) {
    *static_cast<bool*>(data) = true;
  }};
  wl_callback_add_listener(sync, &syncListener, &listed);
  xdg_activation_token_v1* token = nullptr;
  if (dispatchUntil(display, deadline, [&] { return listed; }) && request.activation) {
    token = xdg_activation_v1_get_activation_token(request.activation);
    xdg_activation_token_v1_add_listener(token, &tokenListener, &request);
    if (!appID.empty()) xdg_activation_token_v1_set_app_id(token, appID.c_str());
    xdg_activation_token_v1_commit(token);
    dispatchUntil(display, deadline, [&] { return request.token.has_value(); });
  }
  if (token) xdg_activation_token_v1_destroy(token);
  if (request.activation) xdg_activation_v1_destroy(request.activation);
  wl_callback_destroy(sync);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (request.token && request.token->empty()) return std::nullopt;
  return request.token;
}

}  // namespace mirava::wayland
