/*
 * Builds and tears down the engine, does its periodic work and turns slot numbers and component
 * state into client events. Housekeeping pumps the components and purges the stores; once the
 * accepting flag is off it also carries out the stop, spread over as many ticks as the busy work
 * needs. The Fire operations all end in Deliver, which adds the current direct callback and
 * contains whatever the delivery throws.
 */
#include "engine/linkvane.h"

#include <cstdint>
#include <stdexcept>

#include "component/notify_codes.h"
#include "engine/notify_window.h"
#include "net/socket_startup.h"

namespace netvane {
namespace {

// Slot index -> instance identifier; -1 (no particular slot) becomes 0.
int32_t InstanceId(int index) {
  // Widened first, so adding 1 cannot overflow an int: slot 0 gives 1, slot 99 gives 100.
  return static_cast<int32_t>(static_cast<int64_t>(index) + 1);
}

// Called from the initializer list, so a null pointer throws before the reference member is bound.
MainThread& RequireMainThread(MainThread* mainThread) {
  if (mainThread == nullptr) throw std::invalid_argument("CLinkvane needs a main thread");
  return *mainThread;
}

}  // namespace

CLinkvane::CLinkvane(EngineSetup setup)
    : mainThread_(RequireMainThread(setup.mainThread)),
      clock_(setup.clock != nullptr ? *setup.clock : SystemClock::Instance()),
      events_(setup.events),
      warn_(std::move(setup.warn)),
      components_(setup.components != nullptr ? setup.components : &NoComponents()),
      cookies_(clock_),
      values_(clock_),
      pool_(clock_) {
  if (!StartSockets()) {
    // Unusable: no components, no notification window; the object still answers.
    if (warn_) warn_(kSocketSupportMessage);
    // Returning instead of throwing leaves a complete object whose destructor runs later;
    // socketsStarted_ is still false, so StopSockets is skipped there.
    return;
  }
  socketsStarted_ = true;
  usable_ = true;

  ComponentFactory& factory = *components_;
  webServer_ = factory.MakeWebServer(*this);
  clientTable_ = factory.MakeClientTable(*this);
  // On before any server listens; otherwise an engine with a web server would run the stop
  // sequence from its first tick.
  acceptingWork_.store(true, std::memory_order_release);
  serverRunning_ = false;
  notifyWindow_ = std::make_unique<CNotifyWindow>(*this, mainThread_);
  notifyHandle_ = notifyWindow_->Handle();
  // The table was made before the window existed, so its link held an empty handle; the web server
  // gets the handle when StartServer opens it.
  if (clientTable_) clientTable_->SetNotifyHandle(notifyHandle_);
}

CLinkvane::~CLinkvane() {
  StopMulticastChannel();
  directCallBack_ = ObjectRef{};
  if (serverRunning_ && webServer_) webServer_->CloseListener();
  serverRunning_ = false;
  // Both components end while the cookies and the window still exist: Open gave the server a
  // pointer to the cookies, and workers post to the window.
  webServer_.reset();
  clientTable_.reset();
  cookies_.Clear();
  notifyHandle_ = NotifyHandle{};
  notifyWindow_.reset();  // drops what is still queued for it
  if (socketsStarted_) StopSockets();
  pool_.Clear();
  values_.Clear();
}

// The multicast channel is not counted, so it neither delays a stop nor makes QueryEndSession ask
// the user.
int CLinkvane::BusyCountValue() {
  int busy = 0;
  if (webServer_) busy += webServer_->ConnectionCount();
  if (clientTable_) busy += clientTable_->InUseCount();
  return busy;
}

void CLinkvane::Housekeeping() {
  if (clientTable_) clientTable_->Pump();
  if (webServer_) webServer_->ActivatePending();
  cookies_.Purge();
  values_.Purge();
  pool_.Purge();

  // The stop sequence runs on every tick while stopped, so a stopped, idle
  // engine reports InstStatus(0, 6) every tick until the server starts again.
  if (AcceptingWork() || !webServer_) return;
  // Comes before the busy check, so the channel ends on the first stopped tick even while
  // connections are still open.
  StopMulticastChannel();
  if (BusyCountValue() > 0) return;
  if (serverRunning_) {
    webServer_->CloseListener();
    serverRunning_ = false;
  }
  PostNotify(notifyHandle_, NotifyEngineStopped, -1);
}

EndSessionAnswer CLinkvane::QueryEndSession() {
  return BusyCountValue() > 0 ? EndSessionAnswer::AskUser : EndSessionAnswer::Allow;
}

void CLinkvane::SetAcceptingWork(bool accepting) {
  // The release store pairs with the acquire load in AcceptingWork(), which worker threads call.
  acceptingWork_.store(accepting, std::memory_order_release);
}

bool CLinkvane::SetMulticastChannel(PartPtr<MulticastPart> channel) {
  if (!usable_ || multicast_) return false;  // `channel` is disposed on return
  multicast_ = std::move(channel);
  return true;
}

void CLinkvane::StopMulticastChannel() {
  if (!multicast_) return;
  // Out of the field before it ends, so nothing reaches a channel being disposed.
  PartPtr<MulticastPart> channel = std::move(multicast_);
  channel->Leave();
}

void CLinkvane::Deliver(EventId id, const VariantList& args) {
  if (events_ == nullptr) return;
  try {
    events_->Deliver(id, args, directCallBack_);
  } catch (...) {
    // A failing client never stops the engine: the notification is finished either way.
  }
}

void CLinkvane::FireInstStatus(int index, int status) {
  Deliver(EventId::InstStatus, {Variant(InstanceId(index)), Variant(int32_t{status})});
}

void CLinkvane::FireClientResponse(int index) {
  if (index >= 0) {
    if (!clientTable_) return;
    Variant head = clientTable_->HeaderBytes(index);
    const int32_t size = clientTable_->BodySize(index);
    const int32_t status = clientTable_->ResponseStatus(index);
    Deliver(EventId::ClientResponse,
            {Variant(InstanceId(index)), std::move(head), Variant(size), Variant(status)});
    return;
  }
  if (!multicast_) return;
  // Both values are copied out before Deliver, which may serve a client's MultiCastStop while it
  // waits; multicast_ may be gone afterwards.
  const std::string header = multicast_->SenderHeader();
  const int32_t waiting = multicast_->ReceivedCount();
  Deliver(EventId::ClientResponse,
          {Variant(int32_t{0}), Variant(Bytes(header.begin(), header.end())), Variant(waiting),
           Variant(int32_t{StatusResponseComplete})});
}

void CLinkvane::FireClientJIT(int index, int rwMode) {
  Deliver(EventId::ClientJIT, {Variant(InstanceId(index)), Variant(int32_t{rwMode})});
}

void CLinkvane::FireServerCallBack(int connId, int code, const Variant& data) {
  Deliver(EventId::ServerCallBack, {Variant(int32_t{connId}), Variant(int32_t{code}), data});
}

}  // namespace netvane
