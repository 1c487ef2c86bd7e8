// The program's entry: the Qt application, then the shell that owns every
// component until the event loop ends.
#include <QApplication>

#include "app/SystemShell.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  return mirava::SystemShell::run(application);
}
