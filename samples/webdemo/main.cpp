// webdemo: a Netvane engine's web server on port 9090, answered by Servlet.cHttp.
// "webdemo AUTOSTART" starts it at once and minimises the window.
#include <QApplication>

#include "samples/webdemo/web_demo.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  netvane::samples::WebDemo window(QApplication::arguments().mid(1));
  window.show();
  return application.exec();
}
