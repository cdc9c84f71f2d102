// postdemo: one window that uploads a large file to the web server on this machine, port
// 9090: the request carries the head and Content-Length, and the body goes out slice by
// slice whenever the engine asks for more, with a progress bar.
#pragma once

#include <QFile>
#include <QPushButton>
#include <QString>
#include <QVariant>
#include <QWidget>

#include "samples/common/sample_support.h"

namespace netvane::samples {

/// The window Form1 of postdemo. Slices are handed over in the clientJIT write handler
/// (the engine waits for it); the window never waits for the server.
class PostDemo : public QWidget {
  Q_OBJECT

 public:
  /// The web server's port and the path posted to.
  static constexpr int kPort = 9090;
  static constexpr char kRemotePath[] = "/BinaryUPLoad.ASP";
  /// The input file's name in the samples' folder.
  static constexpr char kInputFile[] = "goodtime.mpg";
  /// The most body bytes handed over at once.
  static constexpr int kSliceBytes = 10000;

  explicit PostDemo(QWidget* parent = nullptr);

  /// bUpLoad: sends the head with the input file's length; the body follows on demand. A
  /// missing or empty file is said in a message box that names it, and nothing is sent.
  void UpLoad();

  /// The input file's path.
  static QString InputPath();
  /// What the window says when the file at `path` has nothing to upload.
  static QString NoFileText(const QString& path);
  /// The request head for a body of `length` bytes.
  static QString RequestHead(qint64 length);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ConnectEngine(QLinkvane* engine);
  void OnClientJIT(int instId, int mode);
  void OnClientResponse(int instId, const QVariant& header, int bodySize, int status);

  EngineHolder engine_;
  TransferStatus* status_;
  QPushButton* bUpLoad_;
  QFile input_;
  qint64 length_ = 0;  // the Content-Length sent: 64 bits, for files above 2 GB
  qint64 total_ = 0;   // bytes the engine accepted so far
};

}  // namespace netvane::samples
