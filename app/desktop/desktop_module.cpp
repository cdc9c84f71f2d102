// libnetvane_desktop.so: the entry point netvane looks up when it loads the module.
#include "app/desktop/qt_desktop.h"

extern "C" __attribute__((visibility("default"))) netvane::Desktop* NetvaneDesktop() {
  return &netvane::QtDesktop();
}
