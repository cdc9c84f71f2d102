// modemdemo: dials the default modem connection through a Netvane engine, stays online for
// ten seconds and hangs up.
#include <QApplication>

#include "samples/modemdemo/modem_demo.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  netvane::samples::ModemDemo window;
  window.show();
  return application.exec();
}
