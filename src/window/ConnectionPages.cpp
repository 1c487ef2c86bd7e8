/*
 * Turns the view's page and state into a call of one builder function, which fills the page's
 * content. The table is made once, on first use; render looks up the entry and runs it on the
 * view.
 */
#include "window/ConnectionPages.h"

#include "window/ApprovalPage.h"
#include "window/ConnectionView.h"
#include "window/DevicesPage.h"
#include "window/DisplaysPage.h"
#include "window/HomePage.h"
#include "window/LegacyPage.h"
#include "window/SettingsPage.h"
#include "window/SetupPages.h"
#include "window/StorePages.h"

namespace mirava::ConnectionPages {

const Builders& builders() {
  // Each page's builder is named here, one line per page.
  static const Builders table{
      .home = renderHome,
      .setup = renderSetup,
      .browser = renderBrowser,
      .store = renderStore,
      .storeReady = renderStoreReady,
      .pairing = renderPairing,
      .verification = renderVerification,
      .legacy = renderUSB,
      .connected = renderConnected,
      .settings = renderSettings,
      .version = renderVersion,
      .devices = renderDevices,
  };
  return table;
}

void render(ConnectionView& view) {
  using Page = ConnectionView::Page;
  const Builders& table = builders();
  // Home is also the fallback: the switch has no default, so a page without a case would draw
  // home.
  Builder builder = table.home;
  switch (view.page()) {
    case Page::setup: builder = table.setup; break;
    case Page::browser: builder = table.browser; break;
    case Page::pairing: builder = table.pairing; break;
    case Page::version: builder = table.version; break;
    case Page::store:
      // The condition is the whole "or": with one device and no adding under way it gives
      // storeReady, with no device or while adding it gives store.
      builder = view.state().devices.empty() || view.navigator().addingIPad() ? table.store : table.storeReady;
      break;
    case Page::verification: builder = table.verification; break;
    case Page::legacy: builder = table.legacy; break;
    case Page::connected: builder = table.connected; break;
    case Page::settings: builder = table.settings; break;
    case Page::devices: builder = table.devices; break;
    case Page::home: break;
  }
  // An entry left null draws nothing rather than being called.
  if (builder) builder(view);
}

}  // namespace mirava::ConnectionPages
