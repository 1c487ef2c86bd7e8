#pragma once
// Small builders the pages share: panels and cards, tinted symbol images and
// the Mac-and-iPad diagram, each placed at its frame in its parent. Main
// thread only, called while a page is being rendered.

#include <QRect>
#include <string>

#include "window/WindowColor.h"

class QWidget;

namespace mirava {

class ConnectionCanvas;
class DeviceDiagram;
class ImageView;

namespace PageWidgets {

ConnectionCanvas* panel(QWidget* parent, QRect frame, WindowColor fill, bool rounded, bool elevated);
// A section of a page: the window background, rounded and elevated.
ConnectionCanvas* card(QWidget* parent, QRect frame);
ImageView* symbol(QWidget* parent, const std::string& name, QRect frame, WindowColor tint);
// A diagram named "Mac and iPad connection diagram" for accessibility, whose
// iPad is "Your iPad"; the page sets the rest.
DeviceDiagram* diagram(QWidget* parent, QRect frame);

}  // namespace PageWidgets

}  // namespace mirava
