#pragma once
// The floating guide beside the desktop's settings window: one row showing
// the application, to be dragged into the capture permission list. It follows
// the settings window while that application is frontmost and hides
// otherwise. Main thread only; the shell creates it when it asks for the
// permission a second time, and only where the desktop lets it see the
// settings window, and closes it once capture is allowed.

#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QTimer;

namespace mirava {

// The draggable row: icon, name and hint; a drag carries the application's file URL.
class ScreenRecordingAppRow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int rowWidth = 496;
  static constexpr int rowHeight = 60;

  explicit ScreenRecordingAppRow(QString applicationPath, QWidget* parent = nullptr);
  const QString& applicationPath() const { return applicationPath_; }
  QLabel* nameLabel() const { return name_; }
  QLabel* hintLabel() const { return hint_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutLabels();

  QString applicationPath_;
  QLabel* icon_;
  QLabel* name_;
  QLabel* hint_;
};

class ScreenRecordingGuide : public QWidget {
  Q_OBJECT

 public:
  static constexpr int trackingMilliseconds = 150;
  static constexpr double inset = 12;
  static constexpr double minimumWidth = 260;
  static constexpr double panelHeight = 60;
  static constexpr double maximumWidth = 496;

  // The frontmost application's settings window, in desktop coordinates
  // (origin top left); none when the settings program is not frontmost.
  using SettingsWindow = std::function<std::optional<QRectF>()>;
  // The usable part (without panels) of every screen, in screen order.
  using VisibleFrames = std::function<std::vector<QRectF>()>;

  // Unset visibleFrames: the screens' available geometry.
  ScreenRecordingGuide(QString applicationPath, SettingsWindow settingsWindow, VisibleFrames visibleFrames = {});
  ~ScreenRecordingGuide() override;

  // Places or hides the panel now, then follows the settings window every 0.15 s.
  void followSystemSettings();
  bool following() const;
  void updateLocation();

  // The panel's frame for the settings window's bounds: its bottom-right
  // corner 12 points inside the bottom-right corner of the largest visible
  // part of the window; none when no part is at least 260 + 24 by 60 + 24.
  static std::optional<QRectF> attachedFrame(const QRectF& settingsBounds, const std::vector<QRectF>& visibleFrames);

  ScreenRecordingAppRow* row() const { return row_; }

 protected:
  // close() stops following too; followSystemSettings() shows the panel again.
  void closeEvent(QCloseEvent* event) override;

 private:
  void hidePanel();

  SettingsWindow settingsWindow_;
  VisibleFrames visibleFrames_;
  ScreenRecordingAppRow* row_;
  QPointer<QTimer> trackingTimer_;
};

}  // namespace mirava
