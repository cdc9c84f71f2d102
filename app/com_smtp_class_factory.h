// The class object of ComSMTP in a netvane process.
#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/com_smtp_object.h"
#include "app/loop_driver.h"
#include "bus/bus_object.h"

namespace netvane {

/// The class object of ComSMTP: exports org.netvane.ClassFactory1 at /org/netvane/ComSMTP,
/// makes one mail object per CreateInstance and owns the objects until they end. After
/// the first creation it gives up org.netvane.ComSMTP, so the next client's creation starts
/// a new process; a creation that reached this process anyway gets an object of its own
/// here. Main thread only.
class ComSmtpClassFactory {
 public:
  ComSmtpClassFactory(std::shared_ptr<BusConnection> connection, LoopDriver& driver,
                      MainThread& mainThread);
  ~ComSmtpClassFactory();
  ComSmtpClassFactory(const ComSmtpClassFactory&) = delete;
  ComSmtpClassFactory& operator=(const ComSmtpClassFactory&) = delete;

  /// Called from the top of the loop once the last object made here has been destroyed.
  void SetAllEndedHandler(std::function<void()> handler) { allEnded_ = std::move(handler); }

  bool MadeAny() const { return made_ > 0; }
  size_t ObjectCount() const { return objects_.size(); }

 private:
  void CreateInstance(BusCall& call);
  void OnObjectEnded(const std::string& path);

  std::shared_ptr<BusConnection> connection_;
  LoopDriver& driver_;
  MainThread& mainThread_;
  std::unique_ptr<BusObject> factory_;
  std::map<std::string, std::shared_ptr<ComSmtpObject>> objects_;
  uint64_t made_ = 0;
  bool nameReleased_ = false;
  std::function<void()> allEnded_;
  QObject context_;  // ends the posted destructions with the factory
};

}  // namespace netvane
