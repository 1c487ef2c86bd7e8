#pragma once
// The Mac-and-iPad picture of the onboarding, setup and approval pages: this
// Mac as a laptop screen, an iPad as a landscape tablet, the link between them
// and a caption under each; or, with a dock side, the two placed side by side
// with an arrow. Drawn in a fixed design space scaled to fit the widget. Pages
// set the properties right after creating it. Main thread only.

#include <QPointF>
#include <QWidget>
#include <optional>
#include <string>

#include "model/ConnectionMode.h"
#include "model/DockSide.h"

class QPainter;

namespace mirava {

class DeviceDiagram : public QWidget {
  Q_OBJECT

 public:
  explicit DeviceDiagram(QWidget* parent = nullptr);

  // Design points: 650 × 270 (270 wide with only the tablet), 290 high while
  // requesting or arranged.
  QSizeF designSize() const;
  // How the design box sits in a view of the given size: uniform scale, centred.
  struct Placement {
    double scale = 1;
    QPointF origin;  // top left of the scaled box in the view
  };
  Placement placement(QSizeF view) const;

  ConnectionMode mode() const { return mode_; }
  void setMode(ConnectionMode mode) { set(mode_, mode); }
  bool tabletOnly() const { return tabletOnly_; }
  void setTabletOnly(bool on) { set(tabletOnly_, on); }
  // The iPad's screen shows the sample window instead of the app mark.
  bool active() const { return active_; }
  void setActive(bool on) { set(active_, on); }
  // An arrow replaces the link glyph; the iPad shows the sample window.
  bool hero() const { return hero_; }
  void setHero(bool on) { set(hero_, on); }
  // Waiting for the Mac's approval: app marks, two-line captions, a dashed link.
  bool requesting() const { return requesting_; }
  void setRequesting(bool on) { set(requesting_, on); }
  // The iPad's sample window shows note rows instead of the checklist.
  bool mirroring() const { return mirroring_; }
  void setMirroring(bool on) { set(mirroring_, on); }
  const std::optional<DockSide>& arrangedSide() const { return arrangedSide_; }
  void setArrangedSide(std::optional<DockSide> side) { set(arrangedSide_, side); }
  const std::string& macName() const { return macName_; }
  void setMacName(std::string name) { set(macName_, std::move(name)); }
  const std::string& deviceName() const { return deviceName_; }
  void setDeviceName(std::string name) { set(deviceName_, std::move(name)); }
  // The iPad's second line in the arrangement; "Your iPad" at first.
  const std::string& deviceCaption() const { return deviceCaption_; }
  void setDeviceCaption(std::string caption) { set(deviceCaption_, std::move(caption)); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  template <class T>
  void set(T& field, T value) {
    field = std::move(value);
    update();
  }

  class Painter;

  ConnectionMode mode_ = ConnectionMode::direct;
  bool tabletOnly_ = false;
  bool active_ = false;
  bool hero_ = false;
  bool requesting_ = false;
  bool mirroring_ = false;
  std::optional<DockSide> arrangedSide_;
  std::string macName_;
  std::string deviceName_;
  std::string deviceCaption_;
};

}  // namespace mirava
