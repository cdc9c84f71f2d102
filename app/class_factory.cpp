#include "app/class_factory.h"

#include <QMetaObject>
#include <exception>

#include "app/exported_object.h"
#include "interfaces/interfaces.h"

namespace netvane {

ClassFactory::ClassFactory(std::shared_ptr<BusConnection> connection, LoopDriver& driver,
                           MainThread& mainThread, std::string busName, std::string factoryPath,
                           std::string what, MakeObject make)
    : connection_(std::move(connection)),
      driver_(driver),
      mainThread_(mainThread),
      busName_(std::move(busName)),
      factoryPath_(std::move(factoryPath)),
      what_(std::move(what)),
      make_(std::move(make)) {
  factory_ = std::make_unique<BusObject>(std::vector<BusInterface>{
      BindInterface(interfaces::ClassFactory1(),
                    {{"CreateInstance", [this](BusCall& call) { CreateInstance(call); }}})});
  factory_->Export(connection_, factoryPath_);
}

ClassFactory::~ClassFactory() {
  factory_.reset();
  objects_.clear();
}

void ClassFactory::CreateInstance(BusCall& call) {
  // A process serves the client it was made for: once its object exists, nobody has
  // another made in it through its unique name. A creation sent to the class's bus name
  // while this process still held it (two clients at once) still gets its object here:
  // the factory stays exported for those, and any later one sent to the name reaches the
  // next process, which holds the name by then.
  if (made_ > 0 && call.Destination() != busName_) {
    call.ReplyError("org.freedesktop.DBus.Error.AccessDenied",
                    "This process serves the " + what_ +
                        " it made for its own client: create "
                        "a new one through the bus name " +
                        busName_);
    return;
  }
  const uint64_t number = made_ + 1;
  const std::string path = factoryPath_ + "/" + std::to_string(number);
  ObjectSetup setup;
  setup.connection = connection_;
  setup.driver = &driver_;
  setup.mainThread = &mainThread_;
  setup.path = path;
  setup.creator = call.Sender();
  setup.ended = [this, number](const std::string&) { OnObjectEnded(number); };
  try {
    objects_[number] = make_(std::move(setup));
  } catch (const std::exception& e) {
    call.ReplyError("org.freedesktop.DBus.Error.Failed",
                    "The " + what_ + " could not be made: " + e.what());
    return;
  }
  ++made_;
  // Given up before the creator hears of its object, so that its next creation, and any
  // other client's, already starts a process of its own.
  if (!nameReleased_) nameReleased_ = connection_->ReleaseName(busName_);
  call.Out()[0] = ObjectRef{connection_->UniqueName(), path, nullptr};
}

std::vector<std::shared_ptr<ExportedObject>> ClassFactory::LiveObjects() const {
  std::vector<std::shared_ptr<ExportedObject>> live;
  for (const auto& [number, object] : objects_)
    if (!object->Ended()) live.push_back(object);
  return live;
}

void ClassFactory::OnObjectEnded(uint64_t number) {
  // Freed from the top of the loop: the object may be inside one of its own handlers or
  // in the middle of delivering an event when it ends.
  QMetaObject::invokeMethod(
      &context_,
      [this, number] {
        objects_.erase(number);
        if (objects_.empty() && allEnded_) allEnded_();
      },
      Qt::QueuedConnection);
}

}  // namespace netvane
