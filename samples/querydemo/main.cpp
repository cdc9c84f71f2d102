// querydemo: fetches a web page through a Netvane engine and shows its head and body.
#include <QApplication>

#include "samples/querydemo/query_demo.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  netvane::samples::QueryDemo window;
  window.show();
  return application.exec();
}
