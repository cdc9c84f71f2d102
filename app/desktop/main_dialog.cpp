/*
 * Shows the program's main window and turns its buttons into nested modal dialogs. The
 * registration itself is a callable handed to the constructor; this code only decides whether to
 * run it and which message box reports the result. Each box and the About dialog block their
 * handler until closed, while events go on being processed.
 */
#include "app/desktop/main_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/desktop/about_dialog.h"
#include "app/desktop/dialog_support.h"

namespace netvane {
namespace {

// The picture's size: about 1.5 pixels to the dialog unit across its 225 x 129 units.
constexpr QSize kPictureSize(340, 196);

void ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
  QMessageBox box(icon, kProductName, text, QMessageBox::Ok, parent);
  box.exec();
}

}  // namespace

// The cast makes %X print the bit pattern, without a sign: code 13 gives "Error : D ", and a
// negative code would show as a large unsigned number. DisplayText then reduces the LF CR pairs to
// plain line feeds for the message box.
QString MainDialog::RegistrationFailedText(int code) {
  // The code is the errno of the file operation that failed (the registration writes
  // files), in upper-case hexadecimal as the system shows its failure codes.
  const QString text = QString::asprintf("Error : %X ", static_cast<unsigned>(code)) +
                       "\n\rThe operating system may be missing a component..." +
                       "\n\rOn 95 installing DCOM95 may solve the problem.";
  return DisplayText(text.toStdString());
}

MainDialog::MainDialog(bool activated, Register registerServer, QWidget* parent)
    : QDialog(parent), activated_(activated), register_(std::move(registerServer)) {
  setObjectName("mainDialog");
  setWindowTitle(kProductName);
  setWindowIcon(NetvaneIcon());

  aboutButton_ = new QPushButton("About", this);
  aboutButton_->setObjectName("aboutButton");
  autoRegisterButton_ = new QPushButton("Auto Register", this);
  autoRegisterButton_->setObjectName("autoRegisterButton");
  okButton_ = new QPushButton("OK", this);
  okButton_->setObjectName("okButton");
  okButton_->setDefault(true);
  connect(aboutButton_, &QPushButton::clicked, this, &MainDialog::ShowAbout);
  connect(autoRegisterButton_, &QPushButton::clicked, this, &MainDialog::AutoRegister);
  connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);

  picture_ = new QLabel(this);
  picture_->setObjectName("picture");
  picture_->setPixmap(NetvanePicture(kPictureSize));
  picture_->setFixedSize(kPictureSize);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(aboutButton_);
  buttons->addStretch(1);
  buttons->addWidget(autoRegisterButton_);
  buttons->addStretch(1);
  buttons->addWidget(okButton_);
  auto* layout = new QVBoxLayout(this);
  // The window follows the layout's size hint and cannot be resized by the user, so the picture,
  // fixed at its painted size, is never stretched or cropped.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->setContentsMargins(8, 10, 8, 12);
  layout->setSpacing(10);
  layout->addLayout(buttons);
  layout->addWidget(picture_);
}

void MainDialog::ShowAbout() {
  // On the stack although it has a parent: exec returns only after closing, and the destructor
  // then removes it from this dialog's children, so it is not deleted twice.
  AboutDialog about(this);
  about.exec();
}

void MainDialog::AutoRegister() {
  // Checked first, so the registration callable never runs in a process that is not activated.
  if (!activated_) {
    ShowBox(this, QMessageBox::Information, kNotActivatedText);
    return;
  }
  RegistrationError error;
  // An empty callable counts as a failure too; the test before the call keeps std::function from
  // throwing bad_function_call.
  if (register_ && register_(error)) {
    ShowBox(this, QMessageBox::Information, kRegisteredText);
  } else {
    ShowBox(this, QMessageBox::NoIcon, RegistrationFailedText(error.code));
  }
}

}  // namespace netvane
