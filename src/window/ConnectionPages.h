#pragma once
// The table of page builders: which function draws each page of the
// connection window into its content, after the bars and the setup-progress
// strip. A page that is not in the table draws nothing. Main thread only.

#include "window/ConnectionViewValues.h"

namespace mirava {

class ConnectionView;

namespace ConnectionPages {

using Builder = void (*)(ConnectionView& view);

struct Builders {
  Builder home = nullptr;
  Builder setup = nullptr;
  Builder browser = nullptr;
  Builder store = nullptr;       // setting up the app: no device yet, or adding one
  Builder storeReady = nullptr;  // the app is set up: a device is connected
  Builder pairing = nullptr;
  Builder verification = nullptr;
  Builder legacy = nullptr;  // the older-iPad page over a cable
  Builder connected = nullptr;
  Builder settings = nullptr;
  Builder version = nullptr;
  Builder devices = nullptr;
};

// The builders of every page, filled in ConnectionPages.cpp.
const Builders& builders();
// Picks the builder for the view's page and state and runs it.
void render(ConnectionView& view);

}  // namespace ConnectionPages

}  // namespace mirava
