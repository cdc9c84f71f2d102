// groupdemo: a chat over the multicast group 234.5.6.7, port 10987, through a Netvane engine.
#include <QApplication>

#include "samples/groupdemo/group_demo.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  netvane::samples::GroupDemo window;
  window.show();
  return application.exec();
}
