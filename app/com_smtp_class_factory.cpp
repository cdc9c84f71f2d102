#include "app/com_smtp_class_factory.h"

#include <QMetaObject>
#include <exception>

#include "interfaces/interfaces.h"

namespace netvane {

ComSmtpClassFactory::ComSmtpClassFactory(std::shared_ptr<BusConnection> connection,
                                         LoopDriver& driver, MainThread& mainThread)
    : connection_(std::move(connection)), driver_(driver), mainThread_(mainThread) {
  factory_ = std::make_unique<BusObject>(std::vector<BusInterface>{
      BindInterface(interfaces::ClassFactory1(),
                    {{"CreateInstance", [this](BusCall& call) { CreateInstance(call); }}})});
  factory_->Export(connection_, interfaces::kComSmtpFactoryPath);
}

ComSmtpClassFactory::~ComSmtpClassFactory() {
  factory_.reset();
  objects_.clear();
}

void ComSmtpClassFactory::CreateInstance(BusCall& call) {
  const std::string path =
      std::string(interfaces::kComSmtpFactoryPath) + "/" + std::to_string(made_ + 1);
  ComSmtpObject::Setup setup;
  setup.connection = connection_;
  setup.driver = &driver_;
  setup.mainThread = &mainThread_;
  setup.path = path;
  setup.creator = call.Sender();
  setup.ended = [this](const std::string& ended) { OnObjectEnded(ended); };
  try {
    objects_[path] = ComSmtpObject::Create(std::move(setup));
  } catch (const std::exception& e) {
    call.ReplyError("org.freedesktop.DBus.Error.Failed",
                    std::string("The mail object could not be made: ") + e.what());
    return;
  }
  ++made_;
  // Given up before the creator hears of its object, so that the next creation already
  // starts a process of its own.
  if (!nameReleased_) nameReleased_ = connection_->ReleaseName(interfaces::kComSmtpBusName);
  call.Out()[0] = ObjectRef{connection_->UniqueName(), path, nullptr};
}

void ComSmtpClassFactory::OnObjectEnded(const std::string& path) {
  // Freed from the top of the loop: the object may be inside one of its own handlers or
  // delivering an event when it ends.
  QMetaObject::invokeMethod(
      &context_,
      [this, path] {
        objects_.erase(path);
        if (objects_.empty() && allEnded_) allEnded_();
      },
      Qt::QueuedConnection);
}

}  // namespace netvane
