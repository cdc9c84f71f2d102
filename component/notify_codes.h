// The notification codes of the engine object: the one list for the whole program.
// Kept below the engine so that the components posting them (http/, server/) need not
// see the engine.
//
// Worker threads (and the engine itself) post a code with an index to the
// engine's notification window; CNotifyWindow turns each into one event on the
// main thread. Any other code is ignored there.
#pragma once

namespace netvane {

/// HTTP client connection established; index = instance -> InstStatus(index + 1, 202).
inline constexpr int NotifyClientConnected = 4;
/// Connect failed; index = instance, or -1 from the client table -> InstStatus(index + 1, 203).
inline constexpr int NotifyClientConnectFailed = 5;
/// Send window has room -> ClientJIT(index + 1, 1), then the table's ReleaseUploadWait.
inline constexpr int NotifyClientWantsData = 7;
/// Response bytes to read -> ClientJIT(index + 1, 0).
inline constexpr int NotifyClientData = 8;
/// Body complete -> ClientJIT(index + 1, 0), then the table's ReleaseCompleteWait.
inline constexpr int NotifyClientComplete = 9;
/// Web server connection closed -> InstStatus(index + 1, 4).
inline constexpr int NotifyConnClosed = 100;
/// Web server connection accepted -> InstStatus(index + 1, 5).
inline constexpr int NotifyConnAccepted = 101;
/// Work refused by the web server or the client table -> InstStatus(0, 100).
inline constexpr int NotifyConnRejected = 102;
/// The stop sequence found nothing busy -> InstStatus(0, 6).
inline constexpr int NotifyEngineStopped = 103;
/// Response finished (index >= 0, then the table's MarkIdle) or multicast data
/// (index -1) -> ClientResponse.
inline constexpr int NotifyClientResponse = 105;

/// InstStatus status values.
inline constexpr int StatusConnClosed = 4;
inline constexpr int StatusConnAccepted = 5;
inline constexpr int StatusEngineStopped = 6;
inline constexpr int StatusWorkRefused = 100;
inline constexpr int StatusClientConnected = 202;
inline constexpr int StatusClientConnectFailed = 203;
/// retStatus of every ClientResponse: the response is complete (not the HTTP status).
inline constexpr int StatusResponseComplete = 200;

/// ClientJIT modes.
inline constexpr int JitModeRead = 0;
inline constexpr int JitModeWrite = 1;

}  // namespace netvane
