#pragma once
// Test fixture of the connection window: one ConnectionView shown on the
// offscreen platform, every action it sends recorded, widgets found by their
// text or accessible name among those a person could see, clicks and wheel
// notches delivered through the window like a real mouse, and pictures of the
// window.

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPalette>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QWheelEvent>
#include <memory>
#include <string>
#include <vector>

#include "MemoryDefaultsScope.h"
#include "QtTestApplication.h"
#include "model/AppLanguage.h"
#include "window/ConnectionButton.h"
#include "window/ConnectionLabel.h"
#include "window/ConnectionView.h"

namespace mirava::test {

class ConnectionViewHarness {
 public:
  using Action = ConnectionView::Action;
  using State = ConnectionView::State;
  using Page = ConnectionView::Page;

  explicit ConnectionViewHarness(AppLanguage language = AppLanguage::english) {
    qtTestApplication();
    setCurrentAppLanguage(language);
    view_ = std::make_unique<ConnectionView>();
    view_->onAction = [this](const Action& action) { actions.push_back(action); };
    view_->show();
    settle();
  }
  ~ConnectionViewHarness() {
    view_.reset();
    settle();
  }
  ConnectionViewHarness(const ConnectionViewHarness&) = delete;
  ConnectionViewHarness& operator=(const ConnectionViewHarness&) = delete;

  ConnectionView& view() { return *view_; }

  void update(const State& state) {
    view_->update(state);
    settle();
  }

  // Runs pending deletions and layout, as the event loop would between events.
  static void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  // Widgets of the type inside the root (the view) that are shown.
  template <class T>
  std::vector<T*> visible(QWidget* root = nullptr) {
    QWidget* base = root ? root : view_.get();
    std::vector<T*> found;
    for (T* widget : base->findChildren<T*>()) {
      if (widget->isVisibleTo(view_.get())) found.push_back(widget);
    }
    return found;
  }

  // The one shown button whose title or accessible name is the text; null when none.
  ConnectionButton* button(const std::string& text, QWidget* root = nullptr) {
    ConnectionButton* match = nullptr;
    for (auto* candidate : visible<ConnectionButton>(root)) {
      if (candidate->title() == text || candidate->accessibleName().toStdString() == text) {
        if (match) return nullptr;  // ambiguous
        match = candidate;
      }
    }
    return match;
  }

  ConnectionLabel* label(const std::string& text, QWidget* root = nullptr) {
    for (auto* candidate : visible<ConnectionLabel>(root)) {
      if (candidate->text().toStdString() == text) return candidate;
    }
    return nullptr;
  }

  // A left click at the point of the view: the widget under it is found as Qt
  // finds it for a real mouse (skipping widgets that let the mouse through),
  // and the press and release travel up from there until one is taken.
  // Delivered directly, so two clicks on one place never make a double click.
  void clickAt(QPoint inView) {
    QWidget* target = view_->childAt(inView);
    if (!target) target = view_.get();
    const QPointF local = target->mapFrom(view_.get(), inView);
    const QPointF global = view_->mapToGlobal(inView);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QWidget* receiver = QWidget::mouseGrabber() ? QWidget::mouseGrabber() : target;
    QMouseEvent release(QEvent::MouseButtonRelease, receiver->mapFrom(view_.get(), inView), global, Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(receiver, &release);
    settle();
  }
  void click(QWidget* widget) { clickAt(widget->mapTo(view_.get(), widget->rect().center())); }

  // One notch of a mouse wheel (towards the user: the page goes down) over the
  // middle of the widget. Like a real wheel it goes to the widget under the
  // point, and Qt hands it up the parents while none takes it (Qt passes on
  // only wheel events that come from the window system, as this one claims to).
  void wheelOver(QWidget* widget) {
    const QPoint inView = widget->mapTo(view_.get(), widget->rect().center());
    QWidget* target = view_->childAt(inView);
    if (!target) target = view_.get();
    QWheelEvent wheel(target->mapFrom(view_.get(), inView), view_->mapToGlobal(inView), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);  // kept only by notify(); sendEvent() clears it
    QApplication::instance()->notify(target, &wheel);
    settle();
  }

  // The widget's frame in the view's coordinates.
  QRect frameInView(QWidget* widget) {
    return QRect(widget->mapTo(view_.get(), QPoint(0, 0)), widget->size());
  }

  QImage grab() { return view_->grab().toImage().convertToFormat(QImage::Format_ARGB32); }

  // Makes the window the active one, as a click on its title bar would, so it
  // takes keyboard focus and keys.
  bool activate() {
    view_->activateWindow();
    return QTest::qWaitForWindowActive(view_.get());
  }
  // A key typed on the keyboard: through the window system to whatever has the focus.
  void key(Qt::Key code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(view_->windowHandle(), code, modifiers);
    settle();
  }
  // The widget holding the keyboard focus, or null.
  static QWidget* focused() { return QApplication::focusWidget(); }
  static std::string focusedName() {
    QWidget* widget = focused();
    QAccessibleInterface* face = widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
    return face ? face->text(QAccessible::Name).toStdString() : std::string();
  }

  // Saves a picture of the window under the build folder's screenshots/.
  std::string saveScreenshot(const std::string& name) {
    const char* binary = std::getenv("MIRAVA_BINARY_DIR");
    QDir dir(QString::fromUtf8(binary ? binary : "."));
    dir.mkpath("screenshots");
    const QString path = dir.filePath(QStringLiteral("screenshots/") + QString::fromStdString(name) + ".png");
    grab().save(path);
    return path.toStdString();
  }

  std::vector<Action> actions;

 private:
  MemoryDefaultsScope defaults_;
  std::unique_ptr<ConnectionView> view_;
};

// Light or dark for one test: sets the application palette and puts the old one back.
class AppearanceScope {
 public:
  explicit AppearanceScope(bool dark) : saved_(QApplication::palette()) {
    QPalette palette = saved_;
    if (dark) {
      palette.setColor(QPalette::Window, QColor(40, 40, 44));
      palette.setColor(QPalette::WindowText, QColor(235, 235, 240));
      palette.setColor(QPalette::Base, QColor(30, 30, 34));
      palette.setColor(QPalette::Text, QColor(235, 235, 240));
    } else {
      palette.setColor(QPalette::Window, QColor(239, 239, 242));
      palette.setColor(QPalette::WindowText, Qt::black);
      palette.setColor(QPalette::Base, Qt::white);
      palette.setColor(QPalette::Text, Qt::black);
    }
    QApplication::setPalette(palette);
    QCoreApplication::processEvents();  // widgets hear of a new palette through posted events
  }
  ~AppearanceScope() {
    QApplication::setPalette(saved_);
    QCoreApplication::processEvents();
  }
  AppearanceScope(const AppearanceScope&) = delete;
  AppearanceScope& operator=(const AppearanceScope&) = delete;

 private:
  QPalette saved_;
};

}  // namespace mirava::test
