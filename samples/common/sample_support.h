// What the sample programs share: their data folder, the byte conversions of their text
// boxes and the engine object each window holds.
#pragma once

#include <QProgressBar>
#include <QString>
#include <QWidget>
#include <memory>

#include "automation/variant.h"
#include "client/qt/qlinkvane.h"

namespace netvane::samples {

/// The samples' own folder: $XDG_DATA_HOME/netvane/samples (by default
/// ~/.local/share/netvane/samples), made with mode 0700 when it is missing. fetchdemo
/// writes its download there, postdemo reads its upload from there.
QString SampleFolder();

/// The web server's document root as Servlet.cHttp reads it by default:
/// $XDG_DATA_HOME/netvane/www.
QString ServedFolder();

/// The loopback host name the samples talk to.
inline constexpr char kLoopbackHost[] = "localhost";

/// Values of the engine's HTTP client as docs/automation.md gives them: ClientRequest's
/// answer for a queued request, InstStatus's connected and not-found statuses, the
/// retStatus of every ClientResponse (the response is complete; not the HTTP status) and
/// ClientJIT's two modes (body bytes arrived; the engine wants request-body bytes).
inline constexpr int kRequestQueued = 3;
inline constexpr int kClientConnected = 202;
inline constexpr int kClientDidNotFindSite = 203;
inline constexpr int kResponseComplete = 200;
inline constexpr int kJitRead = 0;
inline constexpr int kJitWrite = 1;

/// A byte-array value holding one byte per character (Latin-1; a character beyond it
/// becomes "?"), as the samples hand text to the engine.
Variant StringToVArray(const QString& text);

/// Each byte of a byte-array value as the character of that code (mapToChar), or as its
/// value in decimal without separators; "" for a value that is not a byte array.
QString VArrayToString(const Variant& value, bool mapToChar = true);

/// Shows `done` of `total` bytes on `bar`. The bar counts in ints, so both are scaled down
/// together until `total` fits: files above 2 GB show as well as small ones. A `total` of
/// 0 or less (a length not known yet) leaves the bar busy.
void ShowProgress(QProgressBar* bar, qint64 done, qint64 total);

/// The bar full: the transfer is complete, whatever its length was.
void ShowProgressDone(QProgressBar* bar);

/// The engine object of a sample window, created on first use: nullptr (after a message
/// box saying why) when no engine could be created. Events arrive as the QLinkvane's
/// signals, connected by the caller once it exists.
/// Start-up probe of the samples' benchmark: when the environment has
/// NETVANE_SAMPLE_PROBE, the program prints "ready" on stdout and ends as soon as the work
/// queued so far is done (EngineHolder calls it once its engine first answered, so that
/// the window's load handler has run).
void ProbeReady();

class EngineHolder {
 public:
  explicit EngineHolder(QWidget* window) : window_(window) {}
  /// The engine, created now if there is none.
  QLinkvane* Get();
  /// The engine if it exists, without creating one.
  QLinkvane* Existing() const { return engine_.get(); }
  /// Ends the engine object (the window is closing).
  void Release() { engine_.reset(); }

 private:
  QWidget* window_;
  std::unique_ptr<QLinkvane> engine_;
};

}  // namespace netvane::samples
