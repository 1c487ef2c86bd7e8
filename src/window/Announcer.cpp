#include "window/Announcer.h"

#include "window/AccessibleWidget.h"

namespace mirava {

namespace {

class AnnouncerAccessible : public AccessibleWidget {
 public:
  explicit AnnouncerAccessible(Announcer* announcer) : AccessibleWidget(announcer, QAccessible::Notification) {}
};

}  // namespace

Announcer::Announcer(QWidget* parent) : QWidget(parent) {
  describeAccessibly<Announcer, AnnouncerAccessible>();
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setGeometry(0, 0, 1, 1);
  hide();
}

void Announcer::announce(const std::string& text) {
  if (text.empty()) return;
  // Hidden first, so a repeated text still arrives as a fresh notice.
  hide();
  setAccessibleName(QString::fromStdString(text));
  show();
  raise();
}

}  // namespace mirava
