#include "app/pool_object_maker.h"

#include <exception>
#include <optional>
#include <utility>

#include "automation/dispatch.h"
#include "bus/bus_object.h"
#include "interfaces/interfaces.h"
#include "interfaces/method_table.h"
#include "server/class_registry.h"

namespace netvane {
namespace {

// org.netvane.Dispatch1.Invoke on one lent object: the reply carries the result and the
// arguments as the call left them.
void Invoke(Dispatch& object, BusCall& call) {
  const std::string member = adaptor::InText(call.In(), 0);
  VariantList args = adaptor::InValues(call.In(), 1);
  Variant result;
  bool done = false;
  try {
    done = object.Invoke(member, args, &result);
  } catch (...) {
    done = false;  // a throwing object is a failed call, not a failed engine
  }
  if (!done) {
    call.ReplyError(interfaces::kCallFailedError, "The call of " + member +
                                                      " failed, or the object has no such method "
                                                      "for these arguments");
    return;
  }
  call.Out()[0] = std::move(result);
  call.Out()[1] = Variant(std::move(args));
}

// The factory's object path when the class file names none: the bus name as a path.
std::string FactoryPath(const ClassEntry& entry, const std::string& busName) {
  std::string path = entry.Value("path");
  if (!path.empty()) return path;
  path = "/" + busName;
  for (char& c : path)
    if (c == '.') c = '/';
  return path;
}

class Maker {
 public:
  explicit Maker(PoolObjectSetup setup) : setup_(std::move(setup)) {}

  MadeObject operator()(const std::string& progId) {
    if (std::shared_ptr<Dispatch> local = CreateObject(progId)) return Lend(std::move(local));
    ClassEntry entry;
    if (FindClass(progId, entry) && entry.kind == "dbus") return MakeOnBus(entry);
    return {};
  }

 private:
  MadeObject Lend(std::shared_ptr<Dispatch> local) {
    const std::string path = setup_.enginePath + "/pool/" + std::to_string(++lent_);
    auto exported = std::make_shared<BusObject>(std::vector<BusInterface>{BindInterface(
        interfaces::Dispatch1(), {{"Invoke", [local](BusCall& call) { Invoke(*local, call); }}})});
    exported->SetAccessCheck(
        [creator = setup_.creator](const std::string& sender) { return sender == creator; });
    try {
      exported->Export(setup_.connection, path);
    } catch (const std::exception&) {
      return {};  // a client could not reach it: nothing is lent
    }
    MadeObject made;
    made.object = ObjectRef{setup_.connection->UniqueName(), path, std::move(local)};
    made.hold = std::move(exported);
    return made;
  }

  MadeObject MakeOnBus(const ClassEntry& entry) {
    const std::string busName = entry.Value("bus_name");
    if (busName.empty() || setup_.driver == nullptr) return {};
    const BusTarget factory{busName, FactoryPath(entry, busName), interfaces::kClassFactory1,
                            "CreateInstance"};
    auto reply = std::make_shared<std::optional<BusReply>>();
    if (!setup_.connection->CallAsyncDetailed(factory, "", {},
                                              [reply](BusReply r) { *reply = std::move(r); }))
      return {};
    setup_.driver->WaitNested([reply] { return reply->has_value(); });
    if (!reply->has_value() || !(*reply)->ok || (*reply)->values.empty() ||
        !(*reply)->values[0].IsObject())
      return {};
    const ObjectRef object = (*reply)->values[0].AsObject();
    if (object.IsNone()) return {};
    MadeObject made;
    made.object = object;
    // The pool's reference: released when the pool drops the object.
    std::weak_ptr<BusConnection> connection = setup_.connection;
    made.hold = std::shared_ptr<void>(nullptr, [connection, object](void*) {
      if (auto bus = connection.lock())
        bus->CallAsync(BusTarget{object.busName, object.path, interfaces::kObject1, "Release"}, "",
                       {}, [](bool, VariantList) {});
    });
    return made;
  }

  PoolObjectSetup setup_;
  uint64_t lent_ = 0;
};

}  // namespace

ObjectMaker BusPoolObjectMaker(PoolObjectSetup setup) {
  return [maker = std::make_shared<Maker>(std::move(setup))](const std::string& progId) {
    return (*maker)(progId);
  };
}

}  // namespace netvane
