// The class object of one class in a netvane process.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/loop_driver.h"
#include "app/object_setup.h"
#include "bus/bus_object.h"
#include "loop/main_thread.h"

namespace netvane {

class ExportedObject;

/// The class object of one class (Linkvane, ComSMTP): exports org.netvane.ClassFactory1 at
/// the class's factory path, makes one object per CreateInstance at <factory path>/<n>
/// and owns the objects until they end. After the first creation it gives up the class's
/// bus name, so the next client's creation starts a new process. A creation that reached
/// this process anyway (sent to the name while it was still here) gets an object of its
/// own in this process rather than an error; one sent to the process's unique name is
/// refused (AccessDenied). Main thread only.
class ClassFactory {
 public:
  /// Makes and exports one object; throws std::exception when it cannot. The factory
  /// keeps the returned reference until the object tells it has ended.
  using MakeObject = std::function<std::shared_ptr<ExportedObject>(ObjectSetup setup)>;

  ClassFactory(std::shared_ptr<BusConnection> connection, LoopDriver& driver,
               MainThread& mainThread, std::string busName, std::string factoryPath,
               std::string what, MakeObject make);
  ~ClassFactory();
  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;

  /// Called from the top of the loop once the last object made here has been destroyed.
  void SetAllEndedHandler(std::function<void()> handler) { allEnded_ = std::move(handler); }

  bool MadeAny() const { return made_ > 0; }
  /// The objects made here that have not ended, oldest first.
  std::vector<std::shared_ptr<ExportedObject>> LiveObjects() const;

 private:
  void CreateInstance(BusCall& call);
  void OnObjectEnded(uint64_t number);

  std::shared_ptr<BusConnection> connection_;
  LoopDriver& driver_;
  MainThread& mainThread_;
  std::string busName_;
  std::string factoryPath_;
  std::string what_;  // "engine object", "mail object": for the error of a failed creation
  MakeObject make_;
  std::unique_ptr<BusObject> factory_;
  std::map<uint64_t, std::shared_ptr<ExportedObject>> objects_;  // by creation number
  uint64_t made_ = 0;
  bool nameReleased_ = false;
  std::function<void()> allEnded_;
  QObject context_;  // ends the posted destructions with the factory
};

}  // namespace netvane
