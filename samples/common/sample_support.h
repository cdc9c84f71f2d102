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

/// A byte-array value holding the text in UTF-8, the code page of Netvane and of the
/// desktop, as the samples hand text to the engine.
Variant StringToVArray(const QString& text);

/// The bytes of a byte-array value as UTF-8 text (mapToChar), or each byte's value in
/// decimal without separators; "" for a value that is not a byte array. A byte that is not
/// part of a valid UTF-8 sequence shows as the character with that byte's value, so
/// nothing is dropped.
QString VArrayToString(const Variant& value, bool mapToChar = true);

/// UTF-8 text that arrives in pieces (a body read in slices, datagrams): a character cut
/// between two pieces is held back until the rest of it arrives. Bytes that are not valid
/// UTF-8 show as the characters with their values, as VArrayToString shows them.
class Utf8Decoder {
 public:
  /// The text of `bytes` after what was held back; holds back an unfinished last
  /// character.
  QString Decode(const QByteArray& bytes);
  /// What is held back, as text (the stream has ended).
  QString Finish();

 private:
  QByteArray pending_;
};

/// Shows `done` of `total` bytes on `bar`. The bar counts in ints, so both are scaled down
/// together until `total` fits: files above 2 GB show as well as small ones. A `total` of
/// 0 or less (a length not known yet) leaves the bar busy.
void ShowProgress(QProgressBar* bar, qint64 done, qint64 total);

/// The bar full: the transfer is complete, whatever its length was.
void ShowProgressDone(QProgressBar* bar);

/// Start-up probe of the samples' benchmark: when the environment has
/// NETVANE_SAMPLE_PROBE, the program prints "ready" on stdout and ends as soon as the work
/// queued so far is done (EngineHolder calls it once its engine first answered, so that
/// the window's load handler has run).
void ProbeReady();

/// The engine object of a sample window, created on first use: nullptr when no engine
/// could be created, after one message box that says why and how to mend it; the next use
/// tries again. Events arrive as the QLinkvane's signals, connected by the caller once it
/// exists.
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
  bool asking_ = false;  // the box saying that no engine could be made is open
};

/// What the box says when no engine could be made: what is wrong and how to mend it.
/// `errorName` is the D-Bus error of the failed creation, "" when the bus itself was not
/// reached.
QString EngineUnavailableText(const std::string& errorName, const std::string& detail);

}  // namespace netvane::samples
