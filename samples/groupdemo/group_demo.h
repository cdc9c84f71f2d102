// groupdemo: joins the multicast group 234.5.6.7 on port 10987 through its engine, sends
// the text of TMultiCast to it and shows every message that arrives with its sender.
#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include "samples/common/sample_support.h"

namespace netvane::samples {

class GroupDemo : public QWidget {
  Q_OBJECT

 public:
  static constexpr char kGroup[] = "234.5.6.7";
  static constexpr int kPort = 10987;

  explicit GroupDemo(QWidget* parent = nullptr);

  /// The buttons' work, callable without a mouse.
  void StartServer();
  void StopServer();
  void SendMultiCast();
  void FillLongMessage();
  void ClearBody();

  /// The message SendMultiCast puts on the wire: "(1)===" user "===" CR LF, the text,
  /// CR LF; the text's line breaks as CR LF, as every member's text box writes them.
  static QString BuildMessage(const QString& userName, const QString& text);
  /// "-1-2-3...-500": 1892 characters.
  static QString LongMessage();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  /// ClientResponse: instance 0 with status 200 is multicast data that has arrived (one
  /// event per datagram); it is taken at once, so the next event counts only new bytes.
  void OnClientResponse(int instID, const QVariant& hdr, int bodySize, int status);
  void ShowBox(const QString& text);

  EngineHolder engine_;  // with its events connected
  QPushButton* bStartSrvr_;
  QPushButton* bStopSrvr_;
  QPushButton* bSendMultiCast_;
  QPushButton* bLongMessage_;
  QPushButton* bClear_;
  QLineEdit* tPackets_;
  QPlainTextEdit* tMultiCast_;
  QPlainTextEdit* tHdrEvt_;
  QPlainTextEdit* tBodyEvt_;
  Utf8Decoder received_;  // the text of the datagrams received
};

}  // namespace netvane::samples
