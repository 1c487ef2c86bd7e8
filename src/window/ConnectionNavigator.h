#pragma once
// Which page the connection window shows, and the state it shows it from. The
// window owns one navigator and hands it every state from the shell, every
// page its buttons ask for and the shell's settings and request commands; the
// navigator moves between pages by its rules and says when to redraw. It draws
// nothing itself. Main thread only.

#include <optional>
#include <string>

#include "window/ConnectionViewValues.h"

namespace mirava {

class ConnectionNavigator {
 public:
  using Page = ConnectionViewValues::Page;
  using State = ConnectionViewValues::State;
  using USBDevice = ConnectionViewValues::USBDevice;

  // Accepts a new state and applies the automatic page changes. False when the
  // state equals the one shown (after the first): nothing changed, nothing to draw.
  bool update(const State& next);
  // Goes to the target page, or where the rules send it instead. The window then
  // redraws and scrolls its page area to the top.
  void navigate(Page target);
  // The shell's settings command: remember where to come back to, then go to settings.
  void showSettings();
  // The header's settings button: back to the remembered page from settings,
  // otherwise the same as showSettings().
  void toggleSettings();
  // The shell's click on a request notification: goes to the approval page when
  // that request is the pending one and returns true; otherwise does nothing.
  bool showConnectionRequest(const std::string& requestID);

  // Set by the displays page's "add iPad" button before it navigates.
  void setAddingIPad(bool adding) { addingIPad_ = adding; }
  // The pairing page's help toggle.
  void toggleHelp() { helpExpanded_ = !helpExpanded_; }
  // The request the user has just answered on the approval page.
  void setResolvingRequestID(std::optional<std::string> id) { resolvingRequestID_ = std::move(id); }

  Page page() const { return page_; }
  const State& state() const { return state_; }
  bool hasState() const { return hasState_; }
  bool addingIPad() const { return addingIPad_; }
  Page browserReturnPage() const { return browserReturnPage_; }
  Page helpReturnPage() const { return helpReturnPage_; }
  Page previousPage() const { return previousPage_; }
  bool deferredNativeConnection() const { return deferredNativeConnection_; }
  bool browserPresented() const { return browserPresented_; }
  bool helpExpanded() const { return helpExpanded_; }
  const std::optional<std::string>& resolvingRequestID() const { return resolvingRequestID_; }
  const std::optional<USBDevice>& lastUSBDevice() const { return lastUSBDevice_; }

 private:
  struct Change;  // what a new state brings compared with the current one
  void followVisit(const State& next, bool& visitChanged);
  void navigateAutomatically(const State& next, const Change& change);
  Page redirected(Page target) const;

  Page page_ = Page::home;
  bool addingIPad_ = false;
  Page browserReturnPage_ = Page::home;
  Page helpReturnPage_ = Page::home;
  Page previousPage_ = Page::home;
  State state_;
  bool hasState_ = false;
  bool deferredNativeConnection_ = false;
  bool browserPresented_ = false;
  bool helpExpanded_ = false;
  std::optional<std::string> resolvingRequestID_;
  std::optional<USBDevice> lastUSBDevice_;
};

}  // namespace mirava
