/*
 * Floats a small draggable row at the bottom-right of the settings window. A timer calls
 * updateLocation(), which asks settingsWindow_ for the window's bounds, lets attachedFrame() work
 * out a place on the visible screens, and then moves, shows or hides the panel. The row fills the
 * panel and lays itself out again whenever the panel's width changes. Hiding keeps the timer
 * running, so the panel can come back by itself; closing deletes the timer.
 */
#include "app/ScreenRecordingGuide.h"

#include <QCloseEvent>
#include <QDrag>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <cmath>

#include "model/AppLanguage.h"

namespace mirava {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// Runs anew at each placement that has a settings window, so a screen added or removed meanwhile
// counts the next time.
std::vector<QRectF> screenVisibleFrames() {
  std::vector<QRectF> frames;
  for (QScreen* screen : QGuiApplication::screens()) frames.push_back(screen->availableGeometry());
  return frames;
}

// drawPath() also fills with the painter's current brush, so call this while no brush is set, or
// the fill colour is painted over.
void roundedBox(QPainter& painter, const QRectF& rect, double radius, const QColor& fill, const QColor& stroke) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  painter.fillPath(path, fill);
  painter.setPen(QPen(stroke, 1));
  painter.drawPath(path);
}

}  // namespace

ScreenRecordingAppRow::ScreenRecordingAppRow(QString applicationPath, QWidget* parent)
    : QWidget(parent),
      applicationPath_(std::move(applicationPath)),
      icon_(new QLabel(this)),
      name_(new QLabel(QStringLiteral("Mirava"), this)),
      hint_(new QLabel(text(L("Drag to the list above", "拖到上方列表")), this)) {
  // The size comes first because the icon's position and layoutLabels() are worked out from it.
  resize(rowWidth, rowHeight);
  const QIcon icon = QFileIconProvider().icon(QFileInfo(applicationPath_));
  icon_->setPixmap(icon.pixmap(24, 24));
  // Gives the icon its 24 by 24 size; layoutLabels() only moves it afterwards.
  icon_->setGeometry(20, rowHeight - 18 - 24, 24, 24);
  QFont nameFont = name_->font();
  nameFont.setPixelSize(14);
  nameFont.setWeight(QFont::DemiBold);
  name_->setFont(nameFont);
  QFont hintFont = hint_->font();
  hintFont.setPixelSize(13);
  hint_->setFont(hintFont);
  hint_->setForegroundRole(QPalette::PlaceholderText);
  // A press on a label goes through to the row, so a drag can start anywhere on it.
  for (QLabel* label : {icon_, name_, hint_}) label->setAttribute(Qt::WA_TransparentForMouseEvents);
  setCursor(Qt::OpenHandCursor);
  setAccessibleName(QFileInfo(applicationPath_).fileName());
  setAccessibleDescription(text(L("Drag this app into the screen recording list.", "将此应用拖入录屏权限列表。") + " " +
                                L("Then quit and reopen Mirava.", "授权后，退出并重新打开 Mirava")));
  layoutLabels();
}

// The name and hint are sized to their text first, since their positions depend on it. The hint is
// anchored to the right edge and ends 38 pixels before it, which leaves room for the grip dots. At
// a height of 60 the icon sits at y = 18, with 18 pixels above and below its 24.
void ScreenRecordingAppRow::layoutLabels() {
  name_->adjustSize();
  hint_->adjustSize();
  name_->move(54, static_cast<int>(std::floor((height() - name_->height()) * 0.5)));
  hint_->move(width() - 38 - hint_->width(), static_cast<int>(std::floor((height() - hint_->height()) * 0.5)));
  icon_->move(20, height() - 18 - 24);
}

void ScreenRecordingAppRow::resizeEvent(QResizeEvent*) { layoutLabels(); }

// Draws two nested boxes and then the grip. The boxes must come before the brush is set, because
// roundedBox() outlines with whatever brush is active.
void ScreenRecordingAppRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& colours = palette();
  const QColor separator = colours.color(QPalette::Mid);
  const QRectF bounds = rect();
  roundedBox(painter, bounds.adjusted(1, 1, -1, -1), 15, colours.color(QPalette::Window), separator);
  roundedBox(painter, bounds.adjusted(8, 8, -8, -8), 9, colours.color(QPalette::Base), separator);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colours.color(QPalette::PlaceholderText));
  const double midY = bounds.center().y();
  // Two columns of three dots, each 3 pixels wide. In a row of 496 by 60 they start at x = 469 and
  // 474 and are centred on y = 25, 30 and 35.
  for (double x : {bounds.right() - 27, bounds.right() - 22}) {
    for (double offset : {-5.0, 0.0, 5.0}) painter.drawEllipse(QRectF(x, midY + offset - 1.5, 3, 3));
  }
}

// The drag starts on the press itself, without waiting for the pointer to move. exec() returns
// only when the drag has ended. The drag object owns the mime data, and Qt disposes of the drag
// afterwards.
void ScreenRecordingAppRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(applicationPath_)});
  auto* drag = new QDrag(this);
  drag->setMimeData(data);
  drag->setPixmap(icon_->pixmap().scaled(40, 40));
  // The middle of the 40 by 40 picture, so the icon is centred under the pointer.
  drag->setHotSpot(QPoint(20, 20));
  drag->exec(Qt::CopyAction, Qt::CopyAction);
}

// The panel must not take the focus: the settings window's bounds are reported only while its
// program is frontmost, so activating the panel would make it hide itself. The translucent
// background leaves the corners outside the row's rounded box see-through.
ScreenRecordingGuide::ScreenRecordingGuide(QString applicationPath, SettingsWindow settingsWindow,
                                           VisibleFrames visibleFrames)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      settingsWindow_(std::move(settingsWindow)),
      visibleFrames_(visibleFrames ? std::move(visibleFrames) : VisibleFrames(screenVisibleFrames)),
      row_(new ScreenRecordingAppRow(std::move(applicationPath), this)) {
  setWindowTitle(text(L("Screen Recording", "录屏权限")));
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  resize(ScreenRecordingAppRow::rowWidth, ScreenRecordingAppRow::rowHeight);
}

ScreenRecordingGuide::~ScreenRecordingGuide() = default;

// Bounds of 800 by 600 at (100, 100) on a 1920 by 1080 screen shrink to 776 by 576, ending at
// (888, 688). The width is capped at 496, so the panel lands at (392, 628) with a size of 496 by
// 60.
std::optional<QRectF> ScreenRecordingGuide::attachedFrame(const QRectF& settingsBounds,
                                                          const std::vector<QRectF>& visibleFrames) {
  std::optional<QRectF> chosen;
  for (const QRectF& frame : visibleFrames) {
    QRectF part = settingsBounds.intersected(frame).adjusted(inset, inset, -inset, -inset);
    // A screen the window does not touch gives an empty intersection, which the inset turns
    // negative; isEmpty() drops it.
    if (part.isEmpty() || part.width() < minimumWidth || part.height() < panelHeight) continue;
    // The comparison is strict, so of two equally large parts the earlier screen's is kept.
    if (!chosen || part.width() * part.height() > chosen->width() * chosen->height()) chosen = part;
  }
  if (!chosen) return std::nullopt;
  const double width = std::min(chosen->width(), maximumWidth);
  return QRectF(chosen->right() - width, chosen->bottom() - panelHeight, width, panelHeight);
}

void ScreenRecordingGuide::hidePanel() {
  if (isVisible()) hide();
}

void ScreenRecordingGuide::updateLocation() {
  auto bounds = settingsWindow_ ? settingsWindow_() : std::nullopt;
  if (!bounds) return hidePanel();
  auto frame = attachedFrame(*bounds, visibleFrames_());
  if (!frame) return hidePanel();
  const QRect target = frame->toRect();
  // Most timer ticks find nothing moved and skip the geometry calls. The row is resized after the
  // panel, because rect() must already give the new size.
  if (geometry() != target) {
    setGeometry(target);
    row_->setGeometry(rect());
  }
  // Raised only on its return from hidden, not on every tick.
  if (!isVisible()) {
    show();
    raise();
  }
}

// May be called repeatedly: each call places the panel at once, but a timer that exists is kept.
void ScreenRecordingGuide::followSystemSettings() {
  updateLocation();
  if (trackingTimer_) return;
  trackingTimer_ = new QTimer(this);
  trackingTimer_->setInterval(trackingMilliseconds);
  connect(trackingTimer_, &QTimer::timeout, this, &ScreenRecordingGuide::updateLocation);
  trackingTimer_->start();
}

bool ScreenRecordingGuide::following() const { return trackingTimer_ && trackingTimer_->isActive(); }

void ScreenRecordingGuide::closeEvent(QCloseEvent* event) {
  // Deleting the timer also clears the QPointer, which is how followSystemSettings() knows to
  // create a new one after a close.
  delete trackingTimer_.data();
  QWidget::closeEvent(event);
}

}  // namespace mirava
