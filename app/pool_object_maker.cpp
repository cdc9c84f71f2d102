#include "app/pool_object_maker.h"

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "automation/dispatch.h"
#include "bus/bus_object.h"
#include "interfaces/interfaces.h"
#include "interfaces/method_table.h"
#include "server/class_registry.h"

namespace netvane {
namespace {

constexpr char kIntrospectable[] = "org.freedesktop.DBus.Introspectable";

// Dispatch1.Invoke on one lent object: the reply carries the result and the arguments
// as the call left them.
void Invoke(Dispatch& object, BusPendingReply& reply, const std::string& member, VariantList args) {
  Variant result;
  bool done = false;
  try {
    done = object.Invoke(member, args, &result);
  } catch (...) {
    done = false;  // a throwing object is a failed call, not a failed engine
  }
  if (!done) {
    reply.ReplyError(
        interfaces::kCallFailedError,
        "The call of " + member + " failed, or the object has no such method for these arguments");
    return;
  }
  reply.Reply({std::move(result), Variant(std::move(args))});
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

// The value of attribute `name` in one XML tag, empty when it has none.
std::string Attribute(std::string_view tag, std::string_view name) {
  for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    const size_t after = at + name.size();
    const bool starts =
        at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n');
    if (!starts || tag.substr(after, 2) != "=\"") continue;
    const size_t end = tag.find('"', after + 2);
    if (end == std::string_view::npos) return {};
    return std::string(tag.substr(after + 2, end - after - 2));
  }
  return {};
}

// Where a member of an object on the bus is: its interface and in signature, read from
// the object's introspection (the first interface of the object's own that has it).
struct RemoteMethod {
  std::string interface;
  std::string inSignature;
  size_t inCount = 0;
};

std::optional<RemoteMethod> FindMethod(std::string_view xml, std::string_view member) {
  std::string interface;
  std::optional<RemoteMethod> found;
  for (size_t open = xml.find('<'); open != std::string_view::npos;
       open = xml.find('<', open + 1)) {
    const size_t close = xml.find('>', open);
    if (close == std::string_view::npos) break;
    const std::string_view tag = xml.substr(open + 1, close - open - 1);
    if (tag.starts_with("interface")) {
      interface = Attribute(tag, "name");
    } else if (tag.starts_with("method")) {
      if (!interface.starts_with("org.freedesktop.DBus.") && Attribute(tag, "name") == member)
        found = RemoteMethod{interface, "", 0};
      if (found && tag.ends_with("/")) return found;  // a method without arguments
    } else if (tag.starts_with("arg") && found) {
      if (Attribute(tag, "direction") != "out") {
        found->inSignature += Attribute(tag, "type");
        ++found->inCount;
      }
    } else if (tag.starts_with("/method") && found) {
      return found;
    }
  }
  return std::nullopt;
}

// An object of a D-Bus class, made for the engine by its class factory and answering
// only the engine: the engine calls it by name on its client's and its servlets' behalf.
// Ends the engine's reference (org.netvane.Object1.Release) when the last holder goes.
class BusObjectCaller final : public Dispatch {
 public:
  BusObjectCaller(std::shared_ptr<BusConnection> connection, LoopDriver& driver, ObjectRef remote)
      : connection_(std::move(connection)), driver_(driver), remote_(std::move(remote)) {}
  ~BusObjectCaller() override {
    if (connection_->IsOpen())
      connection_->CallAsync(
          BusTarget{remote_.busName, remote_.path, interfaces::kObject1, "Release"}, "", {},
          [](bool, const VariantList&) {});
  }

  // Main thread, outside the bus dispatch: the loop serves the bus until the answer is in.
  bool Invoke(std::string_view name, VariantList& args, Variant* result) override {
    if (!introspected_) {
      const std::optional<BusReply> reply = CallAndWait(kIntrospectable, "Introspect", "", {});
      if (!reply || !reply->ok || reply->values.empty() || !reply->values[0].IsString())
        return false;
      xml_ = reply->values[0].AsString();
      introspected_ = true;
    }
    const std::optional<RemoteMethod> method = FindMethod(xml_, name);
    if (!method || method->inCount != args.size()) return false;
    const std::optional<BusReply> reply =
        CallAndWait(method->interface, std::string(name), method->inSignature, args);
    if (!reply || !reply->ok) return false;
    if (result != nullptr) *result = reply->values.empty() ? Variant() : reply->values[0];
    args.insert(args.end(), reply->values.begin(), reply->values.end());
    return true;
  }

 private:
  std::optional<BusReply> CallAndWait(const std::string& interface, const std::string& member,
                                      const std::string& signature, const VariantList& args) {
    auto reply = std::make_shared<std::optional<BusReply>>();
    if (!connection_->CallAsyncDetailed(BusTarget{remote_.busName, remote_.path, interface, member},
                                        signature, args,
                                        [reply](BusReply r) { *reply = std::move(r); }))
      return std::nullopt;
    driver_.WaitNested([reply] { return reply->has_value(); });
    return *reply;
  }

  std::shared_ptr<BusConnection> connection_;
  LoopDriver& driver_;
  ObjectRef remote_;
  bool introspected_ = false;
  std::string xml_;
};

// One object lent on the engine's connection: kept by the pool's record and by the
// references of the engine's client (each AcquireObject adds one, Object1.Release on the
// object ends one); the export goes when the last of them has.
struct LentObject {
  std::shared_ptr<BusObject> exported;
};

class Maker : public std::enable_shared_from_this<Maker> {
 public:
  explicit Maker(PoolObjectSetup setup) : setup_(std::move(setup)) {}

  MadeObject operator()(const std::string& progId) {
    if (std::shared_ptr<Dispatch> local = CreateObject(progId)) return Lend(std::move(local));
    ClassEntry entry;
    if (FindClass(progId, entry) && entry.kind == "dbus") return MakeOnBus(entry);
    return {};
  }

 private:
  struct Borrowed {
    std::shared_ptr<LentObject> object;
    int references = 0;
  };

  // Exports `local` below the engine's path for the engine's creator alone.
  MadeObject Lend(std::shared_ptr<Dispatch> local) {
    const std::string path = setup_.enginePath + "/pool/" + std::to_string(++lent_);
    const std::weak_ptr<Maker> weak = weak_from_this();
    LoopDriver* driver = setup_.driver;
    auto invoke = [local, driver](BusCall& call) {
      // The object may wait for the bus (a D-Bus class): it runs once the dispatch is over.
      std::shared_ptr<BusPendingReply> reply = call.Defer();
      auto body = [local, reply, member = adaptor::InText(call.In(), 0),
                   args = adaptor::InValues(call.In(), 1)]() mutable {
        Invoke(*local, *reply, member, std::move(args));
      };
      if (driver != nullptr) {
        driver->RunOutsideDispatch(std::move(body));
      } else {
        body();
      }
    };
    auto release = [weak, path](BusCall&) {
      if (auto maker = weak.lock()) maker->EndReference(path);
    };
    auto lent = std::make_shared<LentObject>();
    lent->exported = std::make_shared<BusObject>(std::vector<BusInterface>{
        BindInterface(interfaces::Dispatch1(), {{"Invoke", std::move(invoke)}}),
        BindInterface(interfaces::Object1(), {{"Release", std::move(release)}})});
    lent->exported->SetAccessCheck(
        [creator = setup_.creator](const std::string& sender) { return sender == creator; });
    try {
      lent->exported->Export(setup_.connection, path);
    } catch (const std::exception&) {
      return {};  // a client could not reach it: nothing is lent
    }
    MadeObject made;
    made.object = ObjectRef{setup_.connection->UniqueName(), path, std::move(local)};
    made.lendToClient = [weak, path, object = std::weak_ptr<LentObject>(lent)] {
      auto maker = weak.lock();
      auto held = object.lock();
      if (!maker || !held) return;
      Borrowed& borrowed = maker->borrowed_[path];
      borrowed.object = std::move(held);
      ++borrowed.references;
    };
    made.hold = std::move(lent);
    return made;
  }

  // Object1.Release from the engine's client: one of its references ends. The export
  // may go with it, which must not happen inside its own handler.
  void EndReference(const std::string& path) {
    const auto found = borrowed_.find(path);
    if (found == borrowed_.end() || --found->second.references > 0) return;
    std::shared_ptr<LentObject> last = std::move(found->second.object);
    borrowed_.erase(found);
    if (setup_.driver != nullptr) setup_.driver->RunOutsideDispatch([last] {});
  }

  // Made by the class's own factory for this engine process, which alone may call it:
  // lent to the engine's client through a forwarding object of the engine's own.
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
    return Lend(std::make_shared<BusObjectCaller>(setup_.connection, *setup_.driver, object));
  }

  PoolObjectSetup setup_;
  uint64_t lent_ = 0;
  std::map<std::string, Borrowed> borrowed_;  // by path
};

}  // namespace

ObjectMaker BusPoolObjectMaker(PoolObjectSetup setup) {
  return [maker = std::make_shared<Maker>(std::move(setup))](const std::string& progId) {
    return (*maker)(progId);
  };
}

}  // namespace netvane
