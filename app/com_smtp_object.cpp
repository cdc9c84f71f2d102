#include "app/com_smtp_object.h"

#include <string.h>

#include <cstdio>
#include <map>
#include <string_view>

#include "interfaces/interfaces.h"
#include "interfaces/method_table.h"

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
  // TLS settings and the login: quick, firing no event. ServerStartTls and
  // LastServerError are the engine's, answered here with NotSupported.
  HandlerMap secure{
      {"SetTrust",
       [this](BusCall& call) {
         call.Out()[0] = adaptor::OutText(mail_->SetTrust(adaptor::InText(call.In(), 0)));
       }},
      {"SetMailLogin",
       [this](BusCall& call) {
         VariantList& in = call.In();
         std::string password = adaptor::InText(in, 1);
         mail_->SetMailLogin(adaptor::InText(in, 0), password);
         // The call's own copies of the password go wiped, not merely freed.
         ::explicit_bzero(password.data(), password.capacity());
         if (in.size() > 1 && in[1].IsString()) {
           auto& text = const_cast<std::string&>(in[1].AsString());
           ::explicit_bzero(text.data(), text.capacity());
         }
       }},
      {"LastMailError",
       [this](BusCall& call) { call.Out()[0] = adaptor::OutText(mail_->LastMailError()); }},
  };
  Export(interfaces::ComSMTP1(), std::move(mailCalls),
         {{&interfaces::Secure1(), std::move(secure)}});
}

void ComSmtpObject::MailStatus(int32_t mailId, int32_t status) {
  Delivery().DeliverNamed("MailStatus", {Variant(mailId), Variant(status)}, ObjectRef{});
}

}  // namespace netvane
