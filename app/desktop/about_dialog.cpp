/*
 * Builds a small fixed-size modal window whose height is worked out from the text it shows. The
 * static method joins the version lines with LF CR pairs, and the constructor passes them through
 * DisplayText before they reach the text widget. Accepting through the OK button ends the dialog.
 */
#include "app/desktop/about_dialog.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>

#include "app/desktop/dialog_support.h"

namespace netvane {

QString AboutDialog::VersionLines() {
  return QString("Linkvane Interface -  Version ") + kLinkvaneInterfaceVersion + "\n\r" +
         "ComSMTP Interface -  Version " + kComSmtpInterfaceVersion + "\n\r" + "-------------" +
         "\n\r" + "-------------";
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("aboutDialog");
  setWindowTitle("About Netvane");
  setWindowIcon(NetvaneIcon());
  setModal(true);

  auto* icon = new QLabel(this);
  icon->setObjectName("icon");
  icon->setPixmap(NetvaneIcon().pixmap(32, 32));
  icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* product = new QLabel("Netvane Enterprise Version 1.0", this);
  product->setObjectName("productText");
  okButton_ = new QPushButton("OK", this);
  okButton_->setObjectName("okButton");
  okButton_->setDefault(true);
  connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);

  versionText_ = new QPlainTextEdit(this);
  versionText_->setObjectName("versionText");
  versionText_->setReadOnly(true);
  // DisplayText turns each LF CR pair into one LF, so the widget holds exactly the four lines the
  // height below is computed for.
  versionText_->setPlainText(DisplayText(VersionLines().toStdString()));
  // Room for the four lines without a scroll bar, as the system's text box has.
  const QFontMetrics metrics(versionText_->font());
  // Four line heights plus the frame and document margin on both sides, and 2 pixels spare: with a
  // line spacing of 16, a frame of 1 and a margin of 4 this gives 64 + 2 + 8 + 2 = 76. A fifth
  // line in VersionLines needs the factor raised, since the scroll bars are off.
  versionText_->setFixedHeight(metrics.lineSpacing() * 4 + 2 * versionText_->frameWidth() +
                               2 * static_cast<int>(versionText_->document()->documentMargin()) +
                               2);
  versionText_->setMinimumWidth(metrics.horizontalAdvance(QString(44, QChar('n'))));
  versionText_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  versionText_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  auto* layout = new QGridLayout(this);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->setContentsMargins(20, 14, 12, 14);
  layout->setHorizontalSpacing(14);
  layout->setVerticalSpacing(16);
  layout->addWidget(icon, 0, 0, Qt::AlignTop);
  layout->addWidget(product, 0, 1, Qt::AlignTop);
  layout->addWidget(okButton_, 0, 2, Qt::AlignTop | Qt::AlignRight);
  layout->addWidget(versionText_, 1, 0, 1, 3);
  // The middle column takes the spare width, which keeps OK at the right edge.
  layout->setColumnStretch(1, 1);
}

}  // namespace netvane
