// What the sample programs share: their data folder, the text conversions of their text
// boxes, the engine object each window holds and the transfer samples' status row.
#pragma once

#include <QByteArray>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <string>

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
/// retStatus of a complete ClientResponse (not the HTTP status; 201 when it failed or was
/// cancelled) and ClientJIT's two modes (body bytes arrived; the engine wants request-body
/// bytes).
inline constexpr int kRequestQueued = 3;
inline constexpr int kClientConnected = 202;
inline constexpr int kClientDidNotFindSite = 203;
inline constexpr int kResponseComplete = 200;
inline constexpr int kJitRead = 0;
inline constexpr int kJitWrite = 1;

/// The bytes of a byte-array value as UTF-8 text, the code page of Netvane and of the
/// desktop (mapToChar), or each byte's value in decimal without separators; "" for a value
/// that is not a byte array. A byte that is not part of a valid UTF-8 sequence shows as the
/// character with that byte's value, so nothing is dropped. (Text goes the other way as
/// QString::toUtf8.)
QString VArrayToString(const QVariant& value, bool mapToChar = true);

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

/// The status row of the transfer samples (fetchdemo, postdemo): the line TStatus and a
/// progress bar beside it, with the texts both samples show for their instance.
class TransferStatus : public QWidget {
  Q_OBJECT

 public:
  explicit TransferStatus(QWidget* parent = nullptr);

  /// A transfer begins: `length` bytes, -1 while not known.
  void Begin(qint64 length);
  /// The length became known (a download's Content-Length); -1 when it has none.
  void SetLength(qint64 length) { length_ = length; }
  /// InstStatus: connected (202) or not found (203); other statuses change nothing.
  void ShowInstStatus(int instId, int status);
  /// A slice moved: "<id> : <total> : <count>", and the bar.
  void ShowSlice(int instId, qint64 total, int count);
  /// ClientResponse: "<id> COMPLETE <total>". The bar fills only when `total` reached the
  /// length (or the length was never known): a server may answer before an upload is
  /// through, and the bar then shows what went out.
  void ShowComplete(int instId, qint64 total);
  /// ClientResponse of a response that did not complete: "<id> STOPPED <total>" when it
  /// was cancelled, otherwise "<id> FAILED <total>: <why>"; the bar stays where it was.
  void ShowEnded(int instId, qint64 total, const QString& why);
  /// The engine has gone: the line says so and the bar empties.
  void ShowEngineGone();

 private:
  void ShowNoProgress();

  QLineEdit* line_;
  QProgressBar* bar_;
  qint64 length_ = -1;
};

/// Start-up probe of the samples' benchmark: when the environment has
/// NETVANE_SAMPLE_PROBE, the program prints "ready" on stdout and ends as soon as the work
/// queued so far is done (EngineHolder calls it once its engine first answered, so that
/// the window's load handler has run).
void ProbeReady();

/// The engine object of a sample window, created on first use: nullptr when no engine
/// could be created, after one message box that says why and how to mend it; the next use
/// tries again. `connectSignals` connects the window's slots to a new engine. When the
/// engine goes (QLinkvane::disconnected) the holder forgets it, so that the next use makes
/// a new one, and then calls `gone`, the window's one place to learn of it.
class EngineHolder {
 public:
  explicit EngineHolder(QWidget* window, std::function<void(QLinkvane*)> connectSignals = {},
                        std::function<void()> gone = {})
      : window_(window), connectSignals_(std::move(connectSignals)), gone_(std::move(gone)) {}
  ~EngineHolder() { Release(); }
  /// The engine, created now if there is none.
  QLinkvane* Get();
  /// The engine if it exists, without creating one.
  QLinkvane* Existing() const { return engine_; }
  /// Ends the engine object (the window is closing).
  void Release();

 private:
  QWidget* window_;
  std::function<void(QLinkvane*)> connectSignals_;
  std::function<void()> gone_;
  QPointer<QLinkvane> engine_;  // owned; deleted by Release or once it has gone
  bool asking_ = false;         // the box saying that no engine could be made is open
};

/// What the box says when no engine could be made: what is wrong and how to mend it.
/// `errorName` is the D-Bus error of the failed creation, "" when the bus itself was not
/// reached.
QString EngineUnavailableText(const QString& errorName, const QString& detail);

}  // namespace netvane::samples
