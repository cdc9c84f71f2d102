#include "samples/groupdemo/group_demo.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>

namespace netvane::samples {
namespace {

QPlainTextEdit* NewTextBox(const QString& name, const QString& text, QWidget* parent) {
  auto* box = new QPlainTextEdit(text, parent);
  box->setObjectName(name);
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return box;
}

QPushButton* NewButton(const QString& caption, QWidget* parent) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName("b" + caption);
  return button;
}

// A text box's height for `lines` lines of its font, with its frame and margins.
int LinesHeight(const QPlainTextEdit* box, int lines) {
  return box->fontMetrics().lineSpacing() * lines + 2 * box->frameWidth() +
         static_cast<int>(2 * box->document()->documentMargin());
}

}  // namespace

GroupDemo::GroupDemo(QWidget* parent)
    : QWidget(parent), engine_(this, [this](QLinkvane* engine) {
        connect(engine, &QLinkvane::clientResponse, this, &GroupDemo::OnClientResponse);
      }) {
  setObjectName("Form1");
  setWindowTitle("Form1");
  bStartSrvr_ = NewButton("StartSrvr", this);
  bStopSrvr_ = NewButton("StopSrvr", this);
  bSendMultiCast_ = NewButton("SendMultiCast", this);
  bLongMessage_ = NewButton("LongMessage", this);
  bClear_ = NewButton("Clear", this);
  tPackets_ = new QLineEdit("tPackets", this);
  tPackets_->setObjectName("tPackets");
  tPackets_->setToolTip("Datagrams received since the last StartSrvr or SendMultiCast");
  tMultiCast_ = NewTextBox("TMultiCast", "TMultiCast", this);
  tHdrEvt_ = NewTextBox("THdrEvt", "THdrEvt", this);
  tBodyEvt_ = NewTextBox("TBodyEvt", "TBodyEvt\r\n", this);
  tMultiCast_->setMinimumHeight(LinesHeight(tMultiCast_, 3));
  tHdrEvt_->setFixedHeight(LinesHeight(tHdrEvt_, 3));

  auto* buttons = new QHBoxLayout;
  for (QPushButton* button : {bStartSrvr_, bStopSrvr_, bSendMultiCast_, bLongMessage_, bClear_}) {
    buttons->addWidget(button);
  }
  buttons->addWidget(tPackets_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(buttons);
  layout->addWidget(tMultiCast_, 1);
  layout->addWidget(tHdrEvt_);
  layout->addWidget(tBodyEvt_, 3);
  resize(600, 460);

  connect(bStartSrvr_, &QPushButton::clicked, this, &GroupDemo::StartServer);
  connect(bStopSrvr_, &QPushButton::clicked, this, &GroupDemo::StopServer);
  connect(bSendMultiCast_, &QPushButton::clicked, this, &GroupDemo::SendMultiCast);
  connect(bLongMessage_, &QPushButton::clicked, this, &GroupDemo::FillLongMessage);
  connect(bClear_, &QPushButton::clicked, this, &GroupDemo::ClearBody);
  // New text stays in view, whoever changed the box.
  connect(tBodyEvt_, &QPlainTextEdit::textChanged, this,
          [this] { tBodyEvt_->moveCursor(QTextCursor::End); });
  tBodyEvt_->viewport()->installEventFilter(this);

  // The engine is made as the window opens, once the loop runs, so that the window shows
  // without waiting for the engine's process to start.
  QTimer::singleShot(0, this, [this] { engine_.Get(); });
}

void GroupDemo::ShowBox(const QString& text) {
  QMessageBox::information(this, windowTitle(), text);
}

void GroupDemo::StartServer() {
  QLinkvane* engine = engine_.Get();
  // An engine that has gone, or none, answers 0: the group was not joined.
  const int status = engine != nullptr ? engine->multiCastStart(kGroup, kPort) : 0;
  ShowBox(status == 3 ? "OK" : "NOK");
  tPackets_->setText("0");
}

void GroupDemo::StopServer() {
  if (QLinkvane* engine = engine_.Get()) engine->multiCastStop();
}

QString GroupDemo::BuildMessage(const QString& userName, const QString& text) {
  QString body = text;
  body.replace("\n", "\r\n");
  // Every message opens with the counter of the one send per click, 1, as the other
  // members of the group expect.
  return "(1)===" + userName + "===\r\n" + body + "\r\n";
}

void GroupDemo::SendMultiCast() {
  tPackets_->setText("0");
  QLinkvane* engine = engine_.Get();
  if (engine == nullptr) return;
  // MultiCastSend only queues: the engine's channel sends the datagrams at its own pace.
  engine->multiCastSend(BuildMessage(engine->userName(), tMultiCast_->toPlainText()).toUtf8());
}

QString GroupDemo::LongMessage() {
  QString text;
  for (int i = 1; i <= 500; ++i) text += "-" + QString::number(i);
  return text;
}

void GroupDemo::FillLongMessage() {
  tMultiCast_->clear();
  tMultiCast_->setPlainText(LongMessage());
}

void GroupDemo::ClearBody() {
  tBodyEvt_->clear();
}

void GroupDemo::OnClientResponse(int instID, const QVariant& /*hdr*/, int bodySize, int status) {
  if (status != 200 || instID != 0) return;
  QLinkvane* engine = engine_.Existing();
  if (engine == nullptr) return;
  // A message longer than a datagram may have a character cut between two of them.
  const auto read = engine->readData(0, bodySize);
  const QString text = read.count > 0 ? received_.Decode(read.data.toByteArray()) : QString();
  tPackets_->setText(QString::number(tPackets_->text().toLongLong() + 1));
  QTextCursor end = tBodyEvt_->textCursor();
  end.movePosition(QTextCursor::End);
  end.insertText(text);
  tHdrEvt_->setPlainText(engine->readHeader(0));
}

bool GroupDemo::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tBodyEvt_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    // Shown once the double click is through, so that the box's loop does not run inside
    // the text box's mouse handling.
    QTimer::singleShot(0, this,
                       [this] { ShowBox(QString::number(tBodyEvt_->toPlainText().length())); });
  }
  return QWidget::eventFilter(watched, event);
}

void GroupDemo::closeEvent(QCloseEvent* event) {
  engine_.Release();  // leaves the group with the engine
  QWidget::closeEvent(event);
}

}  // namespace netvane::samples
