// CHttpClientTable: the engine object's 100 HTTP client instances.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/engine_link.h"
#include "http/client_table_part.h"
#include "tls/tls_context.h"

namespace netvane {

class CHttpClientSocket;

/// The 100 client instances of one engine object, each carrying one request at a time
/// over one CHttpClientSocket that the table owns. Admits requests, reuses an idle
/// kept-alive connection to the same host and port, starts at most 10 connections at
/// once and queues the rest, and reaps finished connections. Runs on the engine's main
/// thread; connection threads only call MarkClosed.
class CHttpClientTable final : public ClientTablePart {
 public:
  static constexpr int kSlots = 100;
  static constexpr int kMaxActive = 10;

  enum SlotState : int { SlotFree = 0, SlotActive = 1, SlotIdle = 2, SlotQueued = 3 };

  explicit CHttpClientTable(EngineLink link);
  CHttpClientTable(const CHttpClientTable&) = delete;
  CHttpClientTable& operator=(const CHttpClientTable&) = delete;

  // ClientTablePart (main thread).
  void SetNotifyHandle(NotifyHandle handle) override;
  bool Submit(const std::string& host, int port, const Variant& header, const Variant& body,
              int reserved, int keepAlive) override;
  int ReadBody(int index, char* buffer, int max) override;
  int WriteUpload(int index, const char* bytes, int length) override;
  std::string HeaderText(int index) override;
  int InUseCount() override;
  void Pump() override;
  void ReleaseUploadWait(int index) override;
  void ReleaseCompleteWait(int index) override;
  std::string AttachBody(int index, int fd, bool sink) override;
  bool HasBodySink(int index) override;
  bool HasBodySource(int index) override;
  std::string Cancel(int index) override;
  std::string SetLimits(int index, int connectMs, int idleMs, int totalMs) override;
  std::string LastError(int index) override;
  void MarkIdle(int index) override;
  int ResponseStatus(int index) override;
  int BodySize(int index) override;
  Variant HeaderBytes(int index) override;
  /// Lets go of every connection, stops them all together, waits for their threads and
  /// frees them, then the table.
  void Dispose() override;

  std::string SetTrust(const std::string& caFile) override;

  /// An idle kept-alive connection to host and port, speaking TLS or not as `tls` says.
  bool FindIdle(const std::string& host, int port, int& index, bool tls = false);
  bool FindFree(int& index);
  /// Table lock held (Pump): starts the queued slot's connection; whether it counts as
  /// started. A connection that cannot start ends its request (InstStatus 203).
  bool StartConnection(int index);
  /// Any thread: connection closed itself; it is never offered for reuse. A slot whose
  /// request is still to be reported stays as it is until the engine has reported it
  /// (MarkIdle). Ignored unless `connection` is still the slot's own (a connection being
  /// reaped no longer speaks for its old slot).
  void MarkClosed(int index, const CHttpClientSocket* connection);

  int ActiveCount();
  int SlotStateOf(int index);

 private:
  /// Deadlines given with SetLimits, in milliseconds (0: the default).
  struct Limits {
    int connectMs = 0;
    int idleMs = 0;
    int totalMs = 0;
  };
  struct Slot {
    CHttpClientSocket* connection = nullptr;
    int state = SlotFree;
    int index = 0;
    bool keepAlive = false;
    std::string host;
    int port = 0;
    bool tls = false;
    bool started = false;  // counted in activeConnections_
    // For the slot's requests until it is freed; main thread.
    Limits limits;
    // Why the slot's last request failed, kept from its connection when it is reaped.
    std::string lastError;
  };

  ~CHttpClientTable() override;
  /// Table lock held: a slot whose request ended before its connection started.
  void EndWithoutStart(Slot& slot);
  // The slot's connection, or null for an index outside 0..99 or a slot without one.
  CHttpClientSocket* ConnectionAt(int index);
  /// What TLS connections verify their servers with, made at the first one.
  std::shared_ptr<const TlsClientContext> ClientTls();

  EngineLink link_;
  std::mutex lock_;  // guards the slot records and the counters
  std::array<Slot, kSlots> slots_;
  int instancesInUse_ = 0;
  int activeConnections_ = 0;
  int scanStart_ = 0;
  // Main thread: the authorities SetTrust added, and the context made from them.
  std::vector<std::string> trustFiles_;
  std::shared_ptr<const TlsClientContext> tls_;
};

}  // namespace netvane
