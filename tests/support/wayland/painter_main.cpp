// A Wayland client for tests: a window fullscreen on the monitor whose
// connector is argv[1], painted as standard input says, one command a line:
//   fill RRGGBB                 the whole window
//   split RRGGBB RRGGBB         left half, right half
//   rect X Y W H RRGGBB         one rectangle over what is there
//   animate                     from now on a page of text, redrawn with its
//                               lines shifted 30 times a second
// It prints "ready W H" once the compositor shows it fullscreen there, and
// "painted N T" after the N-th command's picture went to the compositor, T
// the monotonic clock's nanoseconds then.
#include <QColor>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

QColor colour(const std::string& hex) { return QColor(QString::fromStdString("#" + hex)); }

class Canvas : public QRasterWindow {
 public:
  Canvas() { picture_.fill(Qt::black); }

  void command(const std::string& line) {
    char a[16] = {}, b[16] = {};
    int x = 0, y = 0, w = 0, h = 0;
    QPainter p(&picture_);
    if (std::sscanf(line.c_str(), "fill %15s", a) == 1) {
      p.fillRect(picture_.rect(), colour(a));
    } else if (std::sscanf(line.c_str(), "split %15s %15s", a, b) == 2) {
      p.fillRect(0, 0, picture_.width() / 2, picture_.height(), colour(a));
      p.fillRect(picture_.width() / 2, 0, picture_.width() - picture_.width() / 2, picture_.height(), colour(b));
    } else if (std::sscanf(line.c_str(), "rect %d %d %d %d %15s", &x, &y, &w, &h, a) == 5) {
      p.fillRect(x, y, w, h, colour(a));
    } else if (line == "animate") {
      QObject::connect(&ticks_, &QTimer::timeout, this, [this] { page(); });
      ticks_.start(33);
    } else {
      return;
    }
    ++commands_;
    update();
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (picture_.size() != size()) {
      QImage bigger(size(), QImage::Format_RGB32);
      bigger.fill(Qt::black);
      QPainter(&bigger).drawImage(0, 0, picture_);
      picture_ = bigger;
    }
    tellIfReady();
  }
  void exposeEvent(QExposeEvent* e) override {
    QRasterWindow::exposeEvent(e);
    tellIfReady();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter(this).drawImage(0, 0, picture_);
    if (commands_ > told_) {
      told_ = commands_;
      // Reported once the frame went out, not when it was drawn.
      QTimer::singleShot(0, this, [n = told_] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("painted %d %lld\n", n, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
      });
    }
  }

 private:
  // A page of text whose lines move by one each time, as in a scrolling editor.
  void page() {
    QPainter p(&picture_);
    p.fillRect(picture_.rect(), Qt::white);
    p.setPen(Qt::black);
    const int lineHeight = 18;
    for (int y = 0, n = ++frame_; y < picture_.height(); y += lineHeight, ++n) {
      p.drawText(12, y + lineHeight - 4,
                 QStringLiteral("%1  The quick brown fox jumps over the lazy dog; pack my box with five dozen jugs.")
                     .arg(n, 6));
    }
    update();
  }

  void tellIfReady() {
    if (ready_ || !isExposed() || !screen() || size() != screen()->geometry().size()) return;
    ready_ = true;
    std::printf("ready %d %d\n", width(), height());
    std::fflush(stdout);
  }

  QImage picture_{1, 1, QImage::Format_RGB32};
  QTimer ticks_;
  int frame_ = 0;
  int commands_ = 0;
  int told_ = 0;
  bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  QGuiApplication app(argc, argv);
  const QString connector = QString::fromLocal8Bit(argv[1]);
  Canvas canvas;
  auto place = [&] {
    for (QScreen* s : QGuiApplication::screens()) {
      if (s->name() != connector) continue;
      canvas.setScreen(s);
      canvas.setGeometry(s->geometry());
      canvas.showFullScreen();
      return true;
    }
    return false;
  };
  if (!place()) {
    QObject::connect(&app, &QGuiApplication::screenAdded, [&](QScreen*) { place(); });
  }
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      app.quit();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      canvas.command(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  });
  return app.exec();
}
