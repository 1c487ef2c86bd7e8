#pragma once
// The panel behind every region of the connection window (bars, notice strip,
// page content) and behind the sections the pages build: a rectangle of its
// fill, optionally rounded and elevated. It also owns the window's two named
// colours. Pages set the properties right after creating it. Main thread only.

#include <QWidget>

#include "window/WindowColor.h"

namespace mirava {

class ConnectionCanvas : public QWidget {
  Q_OBJECT

 public:
  static constexpr double cornerRadius = 14;

  explicit ConnectionCanvas(QWidget* parent = nullptr);

  // "MiravaConnectionBackground": the window's background.
  static const WindowColor& background();
  // "MiravaConnectionChrome": bars, cards and pills.
  static const WindowColor& chrome();

  const WindowColor& fill() const { return fill_; }
  void setFill(WindowColor fill);
  bool rounded() const { return rounded_; }
  void setRounded(bool rounded);
  bool elevated() const { return elevated_; }
  void setElevated(bool elevated);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  WindowColor fill_ = background();
  bool rounded_ = false;
  bool elevated_ = false;
};

}  // namespace mirava
