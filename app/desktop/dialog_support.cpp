#include "app/desktop/dialog_support.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>

namespace netvane {
namespace {

const QColor kDeepBlue(0x1d, 0x4e, 0x89);
const QColor kSkyBlue(0x6f, 0xa8, 0xdc);
const QColor kVaneGold(0xf2, 0xb1, 0x34);
const QColor kNodeWhite(0xf5, 0xf7, 0xfa);

// The vane: an arrow on a pole, pointing into the wind, with its tail fin; drawn in a box
// of the painter's current coordinates whose centre of rotation is (0, 0) and whose
// half-length is `length`.
void PaintVane(QPainter& painter, qreal length, const QColor& colour) {
  QPainterPath arrow;
  const qreal shaft = length * 0.09;
  arrow.moveTo(length, 0);                      // the point
  arrow.lineTo(length * 0.55, -length * 0.28);  // the head's upper barb
  arrow.lineTo(length * 0.55, -shaft);
  arrow.lineTo(-length * 0.55, -shaft);
  arrow.lineTo(-length, -length * 0.42);  // the tail fin's upper corner
  arrow.lineTo(-length * 0.85, 0);
  arrow.lineTo(-length, length * 0.42);  // the tail fin's lower corner
  arrow.lineTo(-length * 0.55, shaft);
  arrow.lineTo(length * 0.55, shaft);
  arrow.lineTo(length * 0.55, length * 0.28);  // the head's lower barb
  arrow.closeSubpath();
  painter.setPen(QPen(colour.darker(160), qMax<qreal>(1.0, length / 28)));
  painter.setBrush(colour);
  painter.drawPath(arrow);
}

// The icon at one size: a rounded blue tile, a compass cross of four linked nodes and
// the vane turning above them.
QPixmap PaintIcon(int side) {
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = side;
  QLinearGradient tile(0, 0, 0, s);
  tile.setColorAt(0, kSkyBlue);
  tile.setColorAt(1, kDeepBlue);
  painter.setPen(Qt::NoPen);
  painter.setBrush(tile);
  painter.drawRoundedRect(QRectF(s * 0.03, s * 0.03, s * 0.94, s * 0.94), s * 0.18, s * 0.18);

  // The network: four nodes at the compass points, linked in a ring through the centre.
  const QPointF centre(s * 0.5, s * 0.56);
  const qreal reach = s * 0.30;
  const QPointF nodes[] = {centre + QPointF(0, -reach), centre + QPointF(reach, 0),
                           centre + QPointF(0, reach), centre + QPointF(-reach, 0)};
  painter.setPen(QPen(kNodeWhite, qMax<qreal>(1.0, s / 32)));
  for (int i = 0; i < 4; ++i) painter.drawLine(nodes[i], nodes[(i + 1) % 4]);
  painter.setBrush(kNodeWhite);
  painter.setPen(Qt::NoPen);
  for (const QPointF& node : nodes) painter.drawEllipse(node, s * 0.06, s * 0.06);

  painter.translate(centre);
  painter.rotate(-20);
  PaintVane(painter, s * 0.36, kVaneGold);
  painter.setBrush(kNodeWhite);
  painter.setPen(QPen(kDeepBlue, qMax<qreal>(1.0, s / 40)));
  painter.drawEllipse(QPointF(0, 0), s * 0.05, s * 0.05);
  return pixmap;
}

// Draws `text` in one line, as large as fits `box`.
void PaintFitted(QPainter& painter, const QRectF& box, const QString& text, bool bold) {
  QFont font = painter.font();
  font.setBold(bold);
  int size = static_cast<int>(box.height() * 0.8);
  for (; size > 6; --size) {
    font.setPixelSize(size);
    if (QFontMetricsF(font).horizontalAdvance(text) <= box.width()) break;
  }
  font.setPixelSize(size);
  painter.setFont(font);
  painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, text);
}

}  // namespace

QIcon NetvaneIcon() {
  QIcon icon;
  for (int side : {16, 24, 32, 48, 64, 128}) icon.addPixmap(PaintIcon(side));
  return icon;
}

QPixmap NetvanePicture(QSize size) {
  QPixmap pixmap(size);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal w = size.width();
  const qreal h = size.height();

  QLinearGradient sky(0, 0, 0, h);
  sky.setColorAt(0, kDeepBlue);
  sky.setColorAt(1, kSkyBlue.lighter(120));
  painter.fillRect(pixmap.rect(), sky);

  // A network of hosts along the bottom, each linked to its neighbours and to the mast.
  const QPointF mastFoot(w * 0.30, h * 0.80);
  const QPointF hosts[] = {{w * 0.08, h * 0.88},
                           {w * 0.52, h * 0.70},
                           {w * 0.68, h * 0.86},
                           {w * 0.86, h * 0.66},
                           {w * 0.94, h * 0.90}};
  painter.setPen(QPen(QColor(255, 255, 255, 150), qMax<qreal>(1.0, h / 110)));
  for (const QPointF& host : hosts) painter.drawLine(mastFoot, host);
  painter.drawLine(hosts[1], hosts[2]);
  painter.drawLine(hosts[2], hosts[3]);
  painter.drawLine(hosts[3], hosts[4]);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kNodeWhite);
  for (const QPointF& host : hosts) painter.drawEllipse(host, h * 0.025, h * 0.025);

  // The mast with the vane at its top, and the waves of a signal going out from it.
  const QPointF top(w * 0.30, h * 0.30);
  painter.setPen(QPen(kNodeWhite, qMax<qreal>(2.0, h / 60)));
  painter.drawLine(mastFoot, top);
  painter.setBrush(Qt::NoBrush);
  for (int wave = 1; wave <= 3; ++wave) {
    const qreal r = h * 0.08 * wave + h * 0.06;
    painter.setPen(QPen(QColor(255, 255, 255, 200 - wave * 45), qMax<qreal>(1.5, h / 90)));
    painter.drawArc(QRectF(top.x() - r, top.y() - r, 2 * r, 2 * r), 20 * 16, 50 * 16);
    painter.drawArc(QRectF(top.x() - r, top.y() - r, 2 * r, 2 * r), 110 * 16, 50 * 16);
  }
  painter.save();
  painter.translate(top);
  painter.rotate(-8);
  PaintVane(painter, h * 0.16, kVaneGold);
  painter.restore();
  painter.setBrush(kNodeWhite);
  painter.setPen(QPen(kDeepBlue, 1.5));
  painter.drawEllipse(top, h * 0.025, h * 0.025);

  // The product's name and what it is, right of the mast, each as large as fits.
  const QRectF nameBox(w * 0.44, h * 0.14, w * 0.50, h * 0.30);
  const QRectF lineBox(w * 0.44, h * 0.42, w * 0.50, h * 0.12);
  painter.setPen(kNodeWhite);
  PaintFitted(painter, nameBox, kProductName, true);
  PaintFitted(painter, lineBox, "networking for desktop programs", false);
  return pixmap;
}

QString DisplayText(std::string_view text) {
  QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  shown.replace(QLatin1String("\n\r"), QLatin1String("\n"));
  return shown;
}

bool AskYesNoWithStopIcon(QWidget* parent, std::string_view text) {
  QMessageBox box(QMessageBox::Critical, kProductName, DisplayText(text),
                  QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::Yes);
  box.setWindowIcon(NetvaneIcon());
  return box.exec() == QMessageBox::Yes;
}

}  // namespace netvane
