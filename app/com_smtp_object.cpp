#include "app/com_smtp_object.h"

#include <cstdio>
#include <map>
#include <string_view>

#include "interfaces/interfaces.h"

namespace netvane {

std::shared_ptr<ComSmtpObject> ComSmtpObject::Create(Setup setup) {
  auto object = std::make_shared<ComSmtpObject>(Passkey{}, std::move(setup));
  object->Start();
  return object;
}

ComSmtpObject::ComSmtpObject(Passkey, Setup setup)
    : ExportedObject(std::move(setup), interfaces::kComSmtpEvents1) {
  ComSmtpSetup mail;
  mail.mainThread = SetupRef().mainThread;
  mail.events = this;
  // Started for a client, the process has no window to show a warning in.
  mail.warn = [](std::string_view message) {
    std::fprintf(stderr, "netvane: %.*s\n", static_cast<int>(message.size()), message.data());
  };
  mail_ = std::make_unique<CComSMTP>(std::move(mail));
}

ComSmtpObject::~ComSmtpObject() {
  Unexport();
  mail_.reset();
}

void ComSmtpObject::Start() {
  std::map<std::string, BusMethod::Handler> mailCalls;
  for (const MethodEntry<ComSMTP1Interface>& entry : ComSMTP1Adaptor()) {
    mailCalls[std::string(entry.name)] = [this, call = entry.call](BusCall& c) {
      // The three methods only touch the queue: they never fire an event, so they run
      // inside the dispatch.
      try {
        call(*mail_, c.In(), c.Out());
      } catch (const std::exception& e) {
        c.ReplyError(kFailed, e.what());
      }
    };
  }
  Export(interfaces::ComSMTP1(), std::move(mailCalls));
}

void ComSmtpObject::MailStatus(int32_t mailId, int32_t status) {
  Delivery().DeliverNamed("MailStatus", {Variant(mailId), Variant(status)}, ObjectRef{});
}

}  // namespace netvane
