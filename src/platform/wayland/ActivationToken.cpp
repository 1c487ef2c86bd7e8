/*
 * Asks the compositor for one activation token over a short-lived connection. The registry
 * listener binds the activation global during the first round trip, then the token listener stores
 * the answer in the same Request, whose arrival ends the wait.
 */
#include "platform/wayland/ActivationToken.h"

#include <wayland-client.h>

#include <chrono>
#include <cstring>

#include "platform/wayland/Roundtrip.h"
#include "xdg-activation-v1-client.h"

namespace mirava::wayland {

namespace {

struct Request {
  // Stays null when the global was not announced; the token request is then skipped.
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
  // A null token is stored as an empty string, so that the wait still ends; the caller gets
  // nullopt for it below.
  static_cast<Request*>(data)->token = std::string(token ? token : "");
}
const xdg_activation_token_v1_listener tokenListener = {&done};

}  // namespace

std::optional<std::string> requestActivationToken(const std::string& appID, int timeoutMillis) {
  // One deadline covers the connection, the round trip and the wait for the token, so their times
  // do not add up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  wl_display* display = connectBy(deadline);
  if (!display) return std::nullopt;
  Request request;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registryListener, &request);
  xdg_activation_token_v1* token = nullptr;
  // The globals have all been told once the first sync answers.
  if (roundtripBy(display, deadline) && request.activation) {
    token = xdg_activation_v1_get_activation_token(request.activation);
    xdg_activation_token_v1_add_listener(token, &tokenListener, &request);
    if (!appID.empty()) xdg_activation_token_v1_set_app_id(token, appID.c_str());
    xdg_activation_token_v1_commit(token);
    dispatchUntil(display, deadline, [&] { return request.token.has_value(); });
  }
  // Proxies go before the display they belong to. `request` outlives them all, as both listeners
  // write to it.
  if (token) xdg_activation_token_v1_destroy(token);
  if (request.activation) xdg_activation_v1_destroy(request.activation);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (request.token && request.token->empty()) return std::nullopt;
  return request.token;
}

}  // namespace mirava::wayland
