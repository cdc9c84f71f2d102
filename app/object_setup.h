// ObjectSetup: what a class object hands each object it makes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/loop_driver.h"
#include "bus/bus_connection.h"
#include "loop/main_thread.h"

namespace netvane {

/// What a new object of a class gets from its class object (ClassFactory): where it lives
/// and who made it.
struct ObjectSetup {
  std::shared_ptr<BusConnection> connection;
  LoopDriver* driver = nullptr;
  MainThread* mainThread = nullptr;
  std::string path;
  std::string creator;  // the unique bus name of the client that asked for the object
  /// Told once when the object has ended (Release, or its creator left the bus).
  std::function<void(const std::string& path)> ended;
};

}  // namespace netvane
