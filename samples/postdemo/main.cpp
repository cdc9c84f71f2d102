// postdemo: uploads a large file to the local web server on port 9090, handing the engine
// each slice when it asks for one.
#include <QApplication>

#include "samples/postdemo/post_demo.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  netvane::samples::PostDemo window;
  window.show();
  return application.exec();
}
