#include "engine/notify_window.h"

#include "component/notify_codes.h"
#include "engine/linkvane.h"

namespace netvane {

CNotifyWindow::CNotifyWindow(CLinkvane& engine, MainThread& mainThread)
    : engine_(engine), mainThread_(mainThread), handle_(mainThread.AddReceiver(*this)) {}

CNotifyWindow::~CNotifyWindow() {
  mainThread_.RemoveReceiver(handle_);
}

void CNotifyWindow::OnNotify(int code, int index) {
  // The release calls come after the event has been delivered: the connection's
  // thread waits for them, so bytes the client gives with WriteData inside its
  // handler are taken at once, and the last ClientJIT precedes ClientResponse.
  ClientTablePart* table = engine_.ClientTable();
  switch (code) {
    case NotifyClientConnected:
      engine_.FireInstStatus(index, StatusClientConnected);
      break;
    case NotifyClientConnectFailed:
      engine_.FireInstStatus(index, StatusClientConnectFailed);
      // The request's final event: the instance is finished (reaped at the next tick).
      if (index >= 0 && table != nullptr) table->MarkIdle(index);
      break;
    case NotifyClientWantsData:
      if (table == nullptr || !table->HasBodySource(index))
        engine_.FireClientJIT(index, JitModeWrite);
      if (table != nullptr) table->ReleaseUploadWait(index);
      break;
    case NotifyClientData:
      // A body that goes to a descriptor is not the client's to read.
      if (table == nullptr || !table->HasBodySink(index)) engine_.FireClientJIT(index, JitModeRead);
      break;
    case NotifyClientComplete:
      if (table == nullptr || !table->HasBodySink(index)) engine_.FireClientJIT(index, JitModeRead);
      if (table != nullptr) table->ReleaseCompleteWait(index);
      break;
    case NotifyConnClosed:
      engine_.FireInstStatus(index, StatusConnClosed);
      break;
    case NotifyConnAccepted:
      engine_.FireInstStatus(index, StatusConnAccepted);
      break;
    // Refusals and the stop always name instance 0, whatever index was posted.
    case NotifyConnRejected:
      engine_.FireInstStatus(-1, StatusWorkRefused);
      break;
    case NotifyEngineStopped:
      engine_.FireInstStatus(-1, StatusEngineStopped);
      break;
    case NotifyClientResponse:
      if (index < 0) {
        engine_.FireClientResponse(-1);
      } else if (table != nullptr) {
        engine_.FireClientResponse(index);
        table->MarkIdle(index);
      }
      break;
    default:
      break;
  }
}

void CNotifyWindow::OnTick() {
  engine_.Housekeeping();
}

}  // namespace netvane
