// querydemo: one window that fetches a web page through the engine's HTTP client and shows
// the response head and body as text; the body can be shown by the desktop through a
// temporary page.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVariant>
#include <QWidget>

#include "samples/common/sample_support.h"

namespace netvane::samples {

/// The window Form1 of querydemo. Every engine call runs on the GUI thread and is a short
/// bus call; the response arrives as the engine's clientResponse signal, so the window
/// never waits for the web server.
class QueryDemo : public QWidget {
  Q_OBJECT

 public:
  /// The most body bytes taken by one ReadData.
  static constexpr int kReadSlice = 10000;
  /// The most body bytes taken and shown: a larger body (a video, say) is cut there, and
  /// the window says so under the text.
  static constexpr int kShownBytes = 256 * 1024;
  /// The temporary page's name in the samples' folder.
  static constexpr char kTemporaryPage[] = "tmpSearchFile.html";

  explicit QueryDemo(QWidget* parent = nullptr);

  /// Window load (run once the window is up): creates the engine, shows whether a modem
  /// is online and names the computer in the title.
  void Load();
  /// bSearch: sends a GET request for the URL in tUrl.
  void Search();
  /// bDisplayResult: writes tResult's text to the temporary page and has the desktop open it.
  void DisplayResult();

  /// The temporary page's path.
  static QString TemporaryPagePath();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  /// Connects a new engine's events to this window.
  void ConnectEngine(QLinkvane* engine);
  void OnInstStatus(int instId, int status);
  void OnClientResponse(int instId, const QVariant& header, int bodySize, int status);
  /// Appends the next piece of the body's text and, unless it was the last, queues the
  /// step after it behind whatever else the window has to do: a large body is shown
  /// through the event loop, so the window keeps answering meanwhile.
  void ShowStep(quint64 showing);
  void Say(const QString& text);

  EngineHolder engine_;
  QCheckBox* checkBox_;
  QPlainTextEdit* tHeaderResult_;
  QPushButton* bDisplayResult_;
  QPlainTextEdit* tResult_;
  QLabel* tResultNote_;  // says when the body was longer than what is shown
  QLineEdit* tUrl_;
  QPushButton* bSearch_;

  // The body being shown: its text, how much of it is in tResult, and its size in bytes
  // with the bytes taken. `showing_` counts the bodies begun; a step of an earlier one
  // finds it changed and stops.
  quint64 showing_ = 0;
  QString shownText_;
  qsizetype shownAt_ = 0;
  qint64 bodySize_ = 0;
  qint64 bodyShown_ = 0;
};

}  // namespace netvane::samples
