/*
 * Puts text on the clipboard and hands web addresses and settings panes to the desktop, refusing
 * an address that isWebAddress() does not accept.
 */
#include "app/DesktopServices.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

namespace mirava {

bool isWebAddress(const std::string& address) {
  QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  return url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
}

void SystemDesktopServices::copyText(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  clipboard->clear();
  clipboard->setText(QString::fromStdString(text));
}

bool SystemDesktopServices::openURL(const std::string& address) {
  if (!isWebAddress(address)) return false;
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(address), QUrl::StrictMode));
}

bool SystemDesktopServices::openSettings(SettingsPane pane) { return openSettingsPane(pane); }

}  // namespace mirava
