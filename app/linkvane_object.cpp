#include "app/linkvane_object.h"

#include <cstdio>
#include <map>
#include <string_view>

#include "app/pool_object_maker.h"
#include "interfaces/interfaces.h"
#include "interfaces/method_table.h"

namespace netvane {

std::shared_ptr<LinkvaneObject> LinkvaneObject::Create(const Setup& setup) {
  auto object = std::make_shared<LinkvaneObject>(Passkey{}, setup);
  object->Start();
  return object;
}

LinkvaneObject::LinkvaneObject(Passkey, const Setup& setup)
    : ExportedObject(static_cast<const ObjectSetup&>(setup), interfaces::kLinkvaneEvents1) {
  EngineSetup engine;
  engine.mainThread = setup.mainThread;
  engine.components = setup.components;
  engine.events = &Delivery();
  // Started for a client, the process has no window to show a warning in.
  engine.warn = [](std::string_view message) {
    std::fprintf(stderr, "netvane: %.*s\n", static_cast<int>(message.size()), message.data());
  };
  engine_ = std::make_unique<CLinkvane>(std::move(engine));
  // Pooled objects are lent to this object's creator alone, like the object itself.
  engine_->Pool().SetMaker(BusPoolObjectMaker(
      PoolObjectSetup{setup.connection, setup.driver, setup.path, setup.creator}));
}

void LinkvaneObject::OnEnd() {
  // The pooled objects it lent stop answering with it, not only when it is freed: the
  // pool's records go, and with the maker the references its client still held.
  engine_->Pool().Clear();
  engine_->Pool().SetMaker({});
}

LinkvaneObject::~LinkvaneObject() {
  Unexport();
  engine_.reset();
}

std::string_view LinkvaneObject::SessionEndPrompt() {
  if (!engine_ || engine_->QueryEndSession() == EndSessionAnswer::Allow) return {};
  return kBusyAtShutdownPrompt;
}

void LinkvaneObject::Start() {
  std::map<std::string, BusMethod::Handler> engineCalls;
  for (const BusMethodSpec& spec : interfaces::Linkvane1().methods) {
    const EngineMethodEntry* method = FindLinkvaneMethod(spec.name);
    if (method == nullptr) continue;  // answered with NotSupported
    engineCalls[spec.name] = [this, method](BusCall& call) { OnEngineCall(*method, call); };
  }
  // The HTTP client's requests beyond Linkvane1: quick, firing no event themselves (a
  // cancel's final event goes through the notification queue), so answered from the
  // dispatch itself.
  HandlerMap stream;
  for (const MethodEntry<Stream1Interface>& entry : Stream1Adaptor()) {
    stream[std::string(entry.name)] = [this, &entry](BusCall& call) {
      VariantList out;
      try {
        entry.call(*engine_, call.In(), out);
      } catch (const RefusedCall& e) {
        call.ReplyError(kInvalidArgs, e.what());
        return;
      } catch (const std::exception& e) {
        call.ReplyError(kFailed, e.what());
        return;
      }
      call.SetOut(std::move(out));
    };
  }
  // TLS settings: quick, firing no event. SetMailLogin and LastMailError are the mail
  // object's, answered here with NotSupported.
  HandlerMap secure{
      {"SetTrust",
       [this](BusCall& call) {
         call.Out()[0] = adaptor::OutText(engine_->SetTrust(adaptor::InText(call.In(), 0)));
       }},
      {"ServerStartTls",
       [this](BusCall& call) {
         const VariantList& in = call.In();
         call.Out()[0] = adaptor::OutLong(
             engine_->ServerStartTls(adaptor::InText(in, 0), adaptor::InLong(in, 1),
                                     adaptor::InText(in, 2), adaptor::InText(in, 3)));
       }},
      {"LastServerError",
       [this](BusCall& call) { call.Out()[0] = adaptor::OutText(engine_->LastServerError()); }},
  };
  Export(
      interfaces::Linkvane1(), std::move(engineCalls),
      {{&interfaces::Stream1(), std::move(stream)}, {&interfaces::Secure1(), std::move(secure)}});
}

void LinkvaneObject::OnEngineCall(const EngineMethodEntry& method, BusCall& call) {
  // The method may fire events and wait for their replies, which sd-bus cannot serve
  // from inside this handler: it runs as soon as the dispatch has returned.
  std::shared_ptr<BusPendingReply> reply = call.Defer();
  std::weak_ptr<LinkvaneObject> weak = std::static_pointer_cast<LinkvaneObject>(shared_from_this());
  std::weak_ptr<BusConnection> from = call.Connection();
  auto body = [weak, &method, reply, from, in = std::move(call.In()),
               outCount = call.Out().size()] {
    const std::shared_ptr<LinkvaneObject> self = weak.lock();
    if (!self || self->Ended()) {
      reply->ReplyError(kUnknownObject, "The object has ended");
      return;
    }
    const std::string_view name = method.name;
    if (name == "RaiseServerCallBack") {
      // A caller blocked in this call cannot serve a sink on the same connection
      // until it has its answer: it gets it as soon as the event is on its way to
      // every sink (so the event still arrives first), while the delivery goes on
      // waiting for the sinks' replies before anything else is fired.
      self->Delivery().AnswerWhenSent([reply] { reply->Reply({}); });
    }
    VariantList out(outCount);
    try {
      method.call(*self->engine_, in, out);
    } catch (const std::exception& e) {
      self->Delivery().AnswerWhenSent(nullptr);
      reply->ReplyError(kFailed, e.what());
      return;
    } catch (...) {
      self->Delivery().AnswerWhenSent(nullptr);
      reply->ReplyError(kFailed, "The engine failed");
      return;
    }
    self->Delivery().AnswerWhenSent(nullptr);
    if (name == "SetDirectCallBack") {
      // Its events go back over the connection that named it.
      if (auto connection = from.lock())
        self->Delivery().SetDirectConnection(self->engine_->DirectCallBackRef(), connection);
    }
    reply->Reply(out);  // nothing more when it has been answered already
  };
  SetupRef().driver->RunOutsideDispatch([weak, body = std::move(body), &method] {
    const std::shared_ptr<LinkvaneObject> self = weak.lock();
    if (self && method.name == "RaiseServerCallBack") {
      self->Delivery().RunWhenIdle(body);
    } else {
      body();
    }
  });
}

}  // namespace netvane
