#pragma once
// The window's spoken notices: a new connection request, a page change, the
// result of an answer. Qt here has no announcement event, so the notice is a
// notification object whose name is the text; each notice renames it and
// shows it again, which assistive technology reports as a new notification.
// ConnectionView owns one and feeds it. Main thread only.

#include <QWidget>
#include <string>

namespace mirava {

class Announcer : public QWidget {
  Q_OBJECT

 public:
  explicit Announcer(QWidget* parent);

  void announce(const std::string& text);
  // The last notice given; empty before the first.
  std::string lastAnnouncement() const { return accessibleName().toStdString(); }
};

}  // namespace mirava
