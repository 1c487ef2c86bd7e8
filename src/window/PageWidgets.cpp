/*
 * Creates each widget as a child of the given parent, sets its frame in the parent's coordinates
 * and returns a plain pointer. Qt's parent ownership deletes the widget with its parent, so
 * callers keep the pointer only to set more on it.
 */
#include "window/PageWidgets.h"

#include "model/AppLanguage.h"
#include "window/ConnectionCanvas.h"
#include "window/DeviceDiagram.h"
#include "window/ImageView.h"

namespace mirava::PageWidgets {

ConnectionCanvas* panel(QWidget* parent, QRect frame, WindowColor fill, bool rounded, bool elevated) {
  auto* canvas = new ConnectionCanvas(parent);
  canvas->setGeometry(frame);
  canvas->setFill(std::move(fill));
  canvas->setRounded(rounded);
  canvas->setElevated(elevated);
  return canvas;
}

ConnectionCanvas* card(QWidget* parent, QRect frame) {
  return panel(parent, frame, ConnectionCanvas::background(), true, true);
}

ImageView* symbol(QWidget* parent, const std::string& name, QRect frame, WindowColor tint) {
  auto* view = new ImageView(parent);
  view->setGeometry(frame);
  view->setSymbol(name, std::move(tint));
  return view;
}

DeviceDiagram* diagram(QWidget* parent, QRect frame) {
  auto* view = new DeviceDiagram(parent);
  view->setGeometry(frame);
  // Only a starting name: a page may set another afterwards, as the live browser page does with
  // "Safari".
  view->setDeviceName(L("Your iPad", "你的 iPad"));
  view->setAccessibleName(QString::fromStdString(L("Computer and iPad connection diagram", "电脑与 iPad 连接示意图")));
  return view;
}

}  // namespace mirava::PageWidgets
