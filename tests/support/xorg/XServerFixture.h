#pragma once
// A GoogleTest fixture that starts its own X server (the dummy Xorg unless
// serverKind() says Xvfb) and points the X11 layer at it for the test; the
// layer's earlier choice of display comes back afterwards and the server stops.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/x11/MonitorLayout.h"
#include "platform/x11/X11Connection.h"
#include "support/xorg/XPainter.h"
#include "support/xorg/XServer.h"

namespace mirava::test {

class XServerFixture : public ::testing::Test {
 protected:
  virtual XServer::Kind serverKind() const { return XServer::Kind::dummy; }

  void SetUp() override {
    std::string why;
    server_ = XServer::start(serverKind(), &why);
    ASSERT_TRUE(server_) << why;
    saved_ = x11::Connection::displayName();
    x11::Connection::setDisplayName(server_->displayName());
    painter_ = XPainter::connect(server_->displayName());
    ASSERT_TRUE(painter_);
  }

  void TearDown() override {
    painter_.reset();
    // Nothing of the layer's talks to the server once it goes.
    x11::MonitorLayout::endPrimaryWatches();
    // The layer's shared connection goes before the server does.
    x11::Connection::setDisplayName(saved_);
    server_.reset();
  }

  const std::string& display() const { return server_->displayName(); }
  XPainter& painter() { return *painter_; }
  XServer& server() { return *server_; }

 private:
  std::unique_ptr<XServer> server_;
  std::unique_ptr<XPainter> painter_;
  std::optional<std::string> saved_;
};

}  // namespace mirava::test
