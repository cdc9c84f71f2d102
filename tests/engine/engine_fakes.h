// Stand-ins for the engine's components and for event delivery; every call they
// see goes to one journal, so a test can check the order across them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/components.h"
#include "engine/event_delivery.h"

namespace netvane::testing {

using Journal = std::vector<std::string>;

// "InstStatus(3,202)": the event and its integer arguments; a byte array shows as its text.
inline std::string Describe(EventId id, const VariantList& args) {
  // Strings appear in quotes and types not handled here as "?", so a journal line still shows how
  // many arguments the event had.
  std::string text = std::string(EventName(id)) + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ",";
    const Variant& a = args[i];
    if (a.IsInt32()) {
      text += std::to_string(a.AsInt32());
    } else if (a.IsByteArray()) {
      text += "[" + std::string(a.AsBytes().begin(), a.AsBytes().end()) + "]";
    } else if (a.IsString()) {
      text += "'" + a.AsString() + "'";
    } else {
      text += "?";
    }
  }
  return text + ")";
}

// Delivers to its sinks, in order, and then to the direct callback, writing one
// journal line per target: "sink1 InstStatus(3,202)", "direct Direct_InstStatus(...)".
class RecordingDelivery final : public EventDelivery {
 public:
  // The journal is held by reference and must outlive this object; the sink names are its own
  // copy.
  RecordingDelivery(Journal& journal, std::vector<std::string> sinks)
      : journal_(journal), sinks_(std::move(sinks)) {}

  // Counts one delivery per call, however many sinks there are. With no sinks and no direct target
  // the journal gets no line, but deliveries and lastArgs still change.
  void Deliver(EventId id, const VariantList& args, const ObjectRef& direct) override {
    ++deliveries;
    lastArgs = args;
    for (const std::string& sink : sinks_) journal_.push_back(sink + " " + Describe(id, args));
    if (!direct.IsNone()) {
      // Cuts the event's name off the description and puts the callback's name in its place:
      // "InstStatus(3,202)" loses its first 10 characters and "(3,202)" remains.
      journal_.push_back("direct " + std::string(DirectCallBackName(id)) +
                         Describe(id, args).substr(std::string(EventName(id)).size()));
    }
  }

  int deliveries = 0;
  VariantList lastArgs;

 private:
  Journal& journal_;
  std::vector<std::string> sinks_;
};

// Journals the calls that act on the server; ConnectionCount just answers from the public field,
// so polling it leaves no line.
class FakeWebServer final : public WebServerPart {
 public:
  explicit FakeWebServer(Journal& journal) : journal_(journal) {}
  int ConnectionCount() override { return connections; }
  void ActivatePending() override { journal_.push_back("web ActivatePending"); }
  void CloseListener() override { journal_.push_back("web CloseListener"); }
  void Dispose() override {
    journal_.push_back("web Dispose");
    // The object ends itself, so it must come from new, and plain pointers to it dangle
    // afterwards. The journal line has to come first because journal_ is a member.
    delete this;
  }
  int connections = 0;

 private:
  Journal& journal_;
};

// A test steers this table through inUse and headBytesFail and reads the last handle set from
// handle. Submit refuses each request and the body calls move no bytes, all without a journal
// line.
class FakeClientTable final : public ClientTablePart {
 public:
  explicit FakeClientTable(Journal& journal) : journal_(journal) {}
  void SetNotifyHandle(NotifyHandle h) override { handle = h; }
  bool Submit(const std::string&, int, const Variant&, const Variant&, int, int) override {
    return false;
  }
  int ReadBody(int, char*, int) override { return 0; }
  int WriteUpload(int, const char*, int) override { return 0; }
  std::string HeaderText(int index) override {
    return headBytesFail ? std::string() : "HTTP/1.1 404 Not Found #" + std::to_string(index);
  }
  int InUseCount() override { return inUse; }
  void Pump() override { journal_.push_back("table Pump"); }
  void ReleaseUploadWait(int index) override {
    journal_.push_back("table ReleaseUploadWait " + std::to_string(index));
  }
  void ReleaseCompleteWait(int index) override {
    journal_.push_back("table ReleaseCompleteWait " + std::to_string(index));
  }
  void MarkIdle(int index) override {
    journal_.push_back("table MarkIdle " + std::to_string(index));
  }
  // Differs from the 404 in the header text, so a test can tell which of the two a status was
  // taken from.
  int ResponseStatus(int) override { return 200; }
  // Varies with the index, so a result shows which one was asked for: index 3 gives 1003.
  int BodySize(int index) override { return 1000 + index; }
  Variant HeaderBytes(int index) override {
    if (headBytesFail) return Variant(int32_t{0});
    const std::string head = "HTTP/1.1 404 Not Found #" + std::to_string(index);
    return Variant(Bytes(head.begin(), head.end()));
  }
  void Dispose() override {
    journal_.push_back("table Dispose");
    delete this;
  }
  NotifyHandle handle;
  int inUse = 0;
  // Fails both header getters at once: HeaderText gives an empty string, and HeaderBytes gives the
  // integer 0 instead of a byte array.
  bool headBytesFail = false;

 private:
  Journal& journal_;
};

class FakeMulticast final : public MulticastPart {
 public:
  explicit FakeMulticast(Journal& journal, bool opens = true) : journal_(journal), opens_(opens) {}
  bool Open(const std::string& group, int port) override {
    // Written before the answer is given, so an Open that fails leaves its line too.
    journal_.push_back("multicast Open " + group + ":" + std::to_string(port));
    return opens_;
  }
  void SendMessage(const Variant& data) override {
    // Only the byte count is journaled, or "?" when the data is not a byte array.
    journal_.push_back("multicast SendMessage " +
                       (data.IsByteArray() ? std::to_string(data.AsBytes().size()) : "?"));
  }
  // Gives the same five bytes whatever max is; ReceivedCount's 17 is likewise fixed and not tied
  // to them.
  Bytes TakeReceived(int max) override {
    journal_.push_back("multicast TakeReceived " + std::to_string(max));
    return Bytes{'g', 'r', 'o', 'u', 'p'};
  }
  std::string SenderHeader() override { return "FromURL: 127.0.0.1\r\nFromPORT: 5000"; }
  int ReceivedCount() override { return 17; }
  void Leave() override { journal_.push_back("multicast Leave"); }
  void Dispose() override {
    journal_.push_back("multicast Dispose");
    delete this;
  }

 private:
  Journal& journal_;
  bool opens_;
};

// Makes one fake web server and client table and keeps plain pointers to them
// for the test (the engine owns and ends them).
class FakeFactory final : public ComponentFactory {
 public:
  explicit FakeFactory(Journal& journal) : journal_(journal) {}
  PartPtr<WebServerPart> MakeWebServer(CLinkvane&) override {
    ++made;
    web = new FakeWebServer(journal_);
    return PartPtr<WebServerPart>(web);
  }
  PartPtr<ClientTablePart> MakeClientTable(CLinkvane&) override {
    ++made;
    table = new FakeClientTable(journal_);
    return PartPtr<ClientTablePart>(table);
  }
  // Not part of the factory interface: a test calls it directly for a channel that opens, whatever
  // makesChannels and channelsOpen say.
  PartPtr<MulticastPart> MakeMulticast() {
    return PartPtr<MulticastPart>(new FakeMulticast(journal_));
  }
  /// Channels for MultiCastStart only when a test asks for them; their Open answers
  /// `channelsOpen`.
  PartPtr<MulticastPart> MakeMulticastChannel(CLinkvane&) override {
    // An empty pointer means no channel at all, which is a different case from a channel whose
    // Open answers false.
    if (!makesChannels) return PartPtr<MulticastPart>();
    return PartPtr<MulticastPart>(new FakeMulticast(journal_, channelsOpen));
  }
  bool makesChannels = false;
  // Read when a channel is made, so changing it later does not affect channels that already exist.
  bool channelsOpen = true;
  // Points at the latest server made and is not reset by Dispose, so use it only while the engine
  // still holds the part; the same goes for table.
  FakeWebServer* web = nullptr;
  FakeClientTable* table = nullptr;
  // Counts web servers and client tables together; the multicast makers do not add to it.
  int made = 0;

 private:
  Journal& journal_;
};

}  // namespace netvane::testing
