#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

namespace mirava::x11 {

namespace {

// The error slot of the innermost trap on this thread.
thread_local int* trapSlot = nullptr;

int onError(Display*, XErrorEvent* event) {
  if (trapSlot && *trapSlot == 0) *trapSlot = event->error_code;
  return 0;
}

int onIOError(Display*) { return 0; }

std::mutex registryLock;
std::optional<std::string> chosenName;
std::weak_ptr<Connection> sharedConnection;
std::shared_ptr<Connection> sharedHolder;

void initialiseXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onError);
    XSetIOErrorHandler(onIOError);
  });
}

}  // namespace

std::recursive_mutex& Connection::openingLock() {
  static std::recursive_mutex lock;
  return lock;
}

_XDisplay* Connection::openDisplay(const char* name) {
  initialiseXlib();
  std::lock_guard<std::recursive_mutex> opening(openingLock());
  return XOpenDisplay(name);
}

std::shared_ptr<Connection> Connection::open(const std::optional<std::string>& name) {
  std::optional<std::string> target = name;
  if (!target) {
    std::lock_guard<std::mutex> guard(registryLock);
    target = chosenName;
  }
  Display* display = openDisplay(target ? target->c_str() : nullptr);
  if (!display) return nullptr;
  std::string actual = DisplayString(display);
  return std::shared_ptr<Connection>(new Connection(display, actual));
}

std::shared_ptr<Connection> Connection::shared() {
  std::shared_ptr<Connection> current;
  std::optional<std::string> name;
  {
    std::lock_guard<std::mutex> guard(registryLock);
    current = sharedHolder;
    name = chosenName;
  }
  // Probed outside the registry lock, and without the connection's lock:
  // its holder may be waiting for the server, and the probe only looks at
  // the socket.
  if (current && current->probe()) return current;
  // Opened outside the registry lock too, which is held only for its reads
  // and writes: opening waits for the server.
  Display* display = openDisplay(name ? name->c_str() : nullptr);
  std::shared_ptr<Connection> opened;
  if (display) {
    opened = std::shared_ptr<Connection>(new Connection(display, DisplayString(display)));
    // Nobody reads events here: physicalSize() takes these in as it needs them.
    if (opened->randrMajor_ > 0) XRRSelectInput(display, opened->root_, RRScreenChangeNotifyMask);
  }
  {
    std::lock_guard<std::mutex> guard(registryLock);
    // Another thread replaced it meanwhile: theirs stands, and ours closes
    // as it goes.
    if (sharedHolder && sharedHolder != current) return sharedHolder;
    if (name == chosenName) {
      sharedHolder = opened;
      return sharedHolder;
    }
  }
  return shared();  // the display was chosen anew meanwhile
}

void Connection::setDisplayName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> guard(registryLock);
  chosenName = std::move(name);
  sharedHolder.reset();
}

std::optional<std::string> Connection::displayName() {
  std::lock_guard<std::mutex> guard(registryLock);
  return chosenName;
}

Connection::Connection(Display* display, std::string name) : display_(display), name_(std::move(name)) {
  // A lost server leaves the connection dead; every later request on it
  // returns at once.
  XSetIOErrorExitHandler(
      display_, [](Display*, void* self) { static_cast<Connection*>(self)->markDead(); }, this);
  screen_ = DefaultScreen(display_);
  root_ = RootWindow(display_, screen_);
  int errorBase = 0;
  if (XRRQueryExtension(display_, &randrEventBase_, &errorBase)) {
    if (!XRRQueryVersion(display_, &randrMajor_, &randrMinor_)) randrMajor_ = randrMinor_ = 0;
  }
}

Connection::~Connection() {
  if (!display_) return;
  if (alive()) {
    XCloseDisplay(display_);
  } else {
    // After a lost server Xlib may still hold the connection's lock on another
    // thread; only the socket is closed, the rest is left as it is.
    close(ConnectionNumber(display_));
  }
}

int Connection::fd() const { return ConnectionNumber(display_); }

Connection::PhysicalSize Connection::physicalSize() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!probe()) return {};
  XSync(display_, False);
  XEvent event;
  while (randrMajor_ > 0 && XCheckTypedEvent(display_, randrEventBase_ + RRScreenChangeNotify, &event))
    XRRUpdateConfiguration(&event);
  return {DisplayWidth(display_, screen_), DisplayHeight(display_, screen_), DisplayWidthMM(display_, screen_),
          DisplayHeightMM(display_, screen_)};
}

bool Connection::answersWithin(double seconds) {
  struct Answer {
    std::mutex lock;
    std::condition_variable came;
    bool finished = false;
    bool answered = false;
  };
  auto answer = std::make_shared<Answer>();
  // A new connection's setup is the server's answer. The thread is left
  // behind where none comes.
  std::thread([answer] {
    const bool answered = open() != nullptr;
    std::lock_guard<std::mutex> guard(answer->lock);
    answer->finished = true;
    answer->answered = answered;
    answer->came.notify_all();
  }).detach();
  std::unique_lock<std::mutex> guard(answer->lock);
  answer->came.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return answer->finished; });
  return answer->answered;
}

bool Connection::probe() {
  if (!alive()) return false;
  pollfd p{fd(), POLLIN, 0};
  if (poll(&p, 1, 0) > 0) {
    char byte;
    bool hungUp = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    // Readable with nothing to read is the end of the stream.
    if (!hungUp && (p.revents & POLLIN)) hungUp = recv(fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    if (hungUp) markDead();
  }
  return alive();
}

ErrorTrap::ErrorTrap(Connection& connection) : connection_(connection), outer_(trapSlot) {
  if (connection_.alive()) XSync(connection_.display(), False);
  trapSlot = &error_;
}

ErrorTrap::~ErrorTrap() { finish(); }

int ErrorTrap::finish() {
  if (!finished_) {
    if (connection_.alive()) XSync(connection_.display(), False);
    finished_ = true;
    trapSlot = outer_;
    if (!connection_.alive() && error_ == 0) error_ = -1;
  }
  return error_;
}

}  // namespace mirava::x11
