// Test support: the one QCoreApplication of a test program, made on first use.
#pragma once

#include <QCoreApplication>

namespace netvane::testing {

/// Qt's socket notifiers and timers need an application object on the main thread; it
/// lives until the test program ends.
inline void EnsureQtApplication() {
  static int argc = 1;
  static char name[] = "netvane_tests";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

}  // namespace netvane::testing
