// fetchdemo: downloads a large file from the local web server on port 9090, writing each
// slice to disk as it arrives.
#include <QApplication>

#include "samples/fetchdemo/fetch_demo.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  netvane::samples::FetchDemo window;
  window.show();
  return application.exec();
}
