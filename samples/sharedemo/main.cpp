// sharedemo: the shared cookie "CALLING_ALL_APPS" of every Netvane engine on this machine.
#include <QApplication>

#include "samples/sharedemo/share_demo.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  netvane::samples::ShareDemo window;
  window.show();
  return application.exec();
}
