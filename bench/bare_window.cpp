// The peer of the samples' start-up benchmark: a bare Qt Widgets window that says "ready"
// once it is shown and its first events are handled, then ends.
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle("Form1");
  window.resize(360, 240);
  window.show();
  QTimer::singleShot(0, [] {
    std::puts("ready");
    std::fflush(stdout);
    QCoreApplication::exit(0);
  });
  return application.exec();
}
