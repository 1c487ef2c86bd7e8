// The Qt desktop services: the clipboard holds exactly the copied text, web
// addresses reach the desktop's URL handler, and nothing else does.

#include "app/DesktopServices.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QTextBrowser>
#include <QUrl>

#include "window/QtTestApplication.h"

namespace mirava {
namespace {

TEST(DesktopServicesTest, CopyReplacesTheClipboardWithPlainText) {
  test::qtTestApplication();
  SystemDesktopServices desktop;
  QGuiApplication::clipboard()->setText(QStringLiteral("old"));
  desktop.copyText("http://192.168.1.2:8080/?t=ab&c=<d>");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "http://192.168.1.2:8080/?t=ab&c=<d>");
}

TEST(DesktopServicesTest, OnlyWebAddressesAreOpened) {
  test::qtTestApplication();
  // The handler is any slot taking a URL: the browser widget's setSource
  // keeps the last one opened.
  QTextBrowser recorder;
  const char* schemes[] = {"https", "http", "file", "x-apple.systempreferences", "javascript"};
  for (const char* scheme : schemes) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "setSource");
  SystemDesktopServices desktop;
  EXPECT_TRUE(desktop.openURL("https://example.test/en/start"));
  EXPECT_EQ(recorder.source().toString().toStdString(), "https://example.test/en/start");
  EXPECT_TRUE(desktop.openURL("http://example.test/start"));
  EXPECT_EQ(recorder.source().toString().toStdString(), "http://example.test/start");
  EXPECT_FALSE(desktop.openURL("file:///etc/passwd"));
  EXPECT_FALSE(desktop.openURL("x-apple.systempreferences:com.apple.Displays-Settings.extension"));
  EXPECT_FALSE(desktop.openURL("javascript:alert(1)"));
  EXPECT_FALSE(desktop.openURL("https://"));
  EXPECT_FALSE(desktop.openURL("not a url"));
  for (const char* scheme : schemes) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  EXPECT_EQ(recorder.source().toString().toStdString(), "http://example.test/start");
}

}  // namespace
}  // namespace mirava
