// fetchdemo: one window that downloads a large file from the web server on this machine,
// port 9090, and writes each slice to disk as the engine reports it, with a progress bar.
#pragma once

#include <QFile>
#include <QPushButton>
#include <QString>
#include <QVariant>
#include <QWidget>

#include "samples/common/sample_support.h"

namespace netvane::samples {

/// The window Form1 of fetchdemo. The body is taken on each clientJIT read event, inside
/// the handler (the engine waits for it), and appended to the output file; the window
/// never waits for the server. While a download runs, Stop beside DownLoad cancels it.
class FetchDemo : public QWidget {
  Q_OBJECT

 public:
  /// The web server's port and the file asked for.
  static constexpr int kPort = 9090;
  static constexpr char kRemoteFile[] = "/goodtime.mpg";
  /// The output file's name in the samples' folder.
  static constexpr char kOutputFile[] = "tmp_DownLoadFile.mpg";
  /// The most body bytes taken by one ReadData.
  static constexpr int kReadSlice = 100000;

  explicit FetchDemo(QWidget* parent = nullptr);

  /// bDownLoad: deletes the earlier download and asks for the file.
  void DownLoad();
  /// bStop: ends the running download (the engine's Cancel); the status line says so once
  /// the engine has ended it.
  void Stop();

  /// The output file's path.
  static QString OutputPath();
  /// The Content-Length of a response head, -1 when it has none (or not a number).
  static qint64 ContentLength(const QString& head);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ConnectEngine(QLinkvane* engine);
  void OnClientJIT(int instId, int mode);
  void OnClientResponse(int instId, const QVariant& header, int bodySize, int status);
  void OnInstStatus(int instId, int status);
  /// A download runs (instance `instId`, 0 before its first event) or none does.
  void SetRunning(bool running, int instId = 0);

  EngineHolder engine_;
  TransferStatus* status_;
  QPushButton* bDownLoad_;
  QPushButton* bStop_;
  bool running_ = false;
  int instId_ = 0;          // the download's instance, once an event named it
  bool stopAsked_ = false;  // Stop was pressed before the instance was known
  QFile output_;
  qint64 total_ = 0;  // bytes taken so far: 64 bits, for files above 2 GB
  bool headRead_ = false;
};

}  // namespace netvane::samples
