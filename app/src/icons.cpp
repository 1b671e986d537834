/*
 * Paints the application's icons with QPainter on a 64-unit square. Small helpers draw a face, a
 * person, a plus and a lettered badge, and DrawCommand combines them for each command. Drawn
 * renders a drawing at scales 1 and 2 into one QIcon, and CommandIcon puts the desktop theme's
 * icon first where the table names one.
 */
#include "icons.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace orvane::app {
namespace {

constexpr int kSize = 64;
const QColor kAccent(0x2a, 0x7a, 0xc9);
const QColor kSecond(0x3c, 0xa3, 0x5f);
const QColor kWarn(0xd0, 0x4a, 0x3a);

// A face: head, eyes and mouth, within `r`.
void DrawFace(QPainter& p, const QRectF& r, const QColor& colour) {
  // The pen width follows the rectangle, so a face keeps its proportions at any size; the head is
  // narrowed by 12% of the width on each side.
  p.setPen(QPen(colour, r.width() / 14));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(r.adjusted(r.width() * 0.12, 0, -r.width() * 0.12, 0));
  p.setBrush(colour);
  const double eye = r.width() / 12;
  p.drawEllipse(QPointF(r.left() + r.width() * 0.37, r.top() + r.height() * 0.4), eye, eye);
  p.drawEllipse(QPointF(r.left() + r.width() * 0.63, r.top() + r.height() * 0.4), eye, eye);
  p.setBrush(Qt::NoBrush);
  // Qt measures arc angles in sixteenths of a degree, counting anticlockwise from three o'clock.
  // This arc starts at 200 degrees and spans 140, which is the lower part of the ellipse, so the
  // mouth is drawn as a smile.
  p.drawArc(QRectF(r.left() + r.width() * 0.33, r.top() + r.height() * 0.5, r.width() * 0.34,
                   r.height() * 0.25),
            200 * 16, 140 * 16);
}

// A person: head and shoulders.
void DrawPerson(QPainter& p, const QRectF& r, const QColor& colour) {
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawEllipse(QRectF(r.left() + r.width() * 0.3, r.top(), r.width() * 0.4, r.height() * 0.45));
  QPainterPath body;
  body.moveTo(r.left(), r.bottom());
  // Both control points sit at half height on the left and right edges, so the curve rises from
  // the bottom-left corner into rounded shoulders and falls to the bottom-right; closeSubpath
  // joins the two bottom corners.
  body.cubicTo(r.left(), r.top() + r.height() * 0.5, r.right(), r.top() + r.height() * 0.5,
               r.right(), r.bottom());
  body.closeSubpath();
  p.drawPath(body);
}

void DrawPlus(QPainter& p, const QPointF& c, double s, const QColor& colour) {
  // `s` is the half-length of each arm, and the pen is a third of that thick, with round caps.
  p.setPen(QPen(colour, s / 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(c.x() - s, c.y()), QPointF(c.x() + s, c.y()));
  p.drawLine(QPointF(c.x(), c.y() - s), QPointF(c.x(), c.y() + s));
}

void DrawBadgeText(QPainter& p, const QRectF& r, const QString& text, const QColor& colour) {
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawEllipse(r);
  QFont font = p.font();
  font.setBold(true);
  // The text is 70% of the badge's height, so a 26-unit badge gets an 18-pixel bold glyph.
  font.setPixelSize(static_cast<int>(r.height() * 0.7));
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(r, Qt::AlignCenter, text);
}

void DrawCommand(QPainter& p, CommandId id) {
  const QRectF full(4, 4, kSize - 8, kSize - 8);
  switch (id) {
    case CommandId::kSettings: {
      p.setPen(QPen(kAccent, 10, Qt::SolidLine, Qt::FlatCap));
      // Eight strokes 45 degrees apart run from radius 18 to 27 around (32, 32) outside a ring of
      // radius 14; save and restore keep each rotation from adding to the next.
      for (int i = 0; i < 8; ++i) {
        p.save();
        p.translate(32, 32);
        p.rotate(i * 45.0);
        p.drawLine(QPointF(0, -18), QPointF(0, -27));
        p.restore();
      }
      p.setPen(QPen(kAccent, 8));
      p.drawEllipse(QPointF(32, 32), 14, 14);
      break;
    }
    case CommandId::kAddUser:
      DrawPerson(p, QRectF(6, 8, 38, 50), kAccent);
      DrawPlus(p, QPointF(50, 20), 10, kSecond);
      break;
    case CommandId::kAddAllUsers:
      DrawPerson(p, QRectF(22, 6, 34, 44), kAccent.lighter(130));
      DrawPerson(p, QRectF(6, 16, 36, 44), kAccent);
      DrawPlus(p, QPointF(50, 48), 9, kSecond);
      break;
    case CommandId::kFromImage:
      p.setPen(QPen(kAccent, 4));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(4, 8, 56, 48), 4, 4);
      DrawFace(p, QRectF(18, 14, 28, 36), kAccent);
      break;
    case CommandId::kFromCamera:
      p.setPen(Qt::NoPen);
      p.setBrush(kAccent);
      p.drawRoundedRect(QRectF(4, 18, 40, 30), 5, 5);
      p.drawPolygon(QPolygonF({QPointF(46, 28), QPointF(60, 20), QPointF(60, 46),
                               QPointF(46, 38)}));
      p.setBrush(Qt::white);
      p.drawEllipse(QPointF(24, 33), 8, 8);
      break;
    case CommandId::kInstallProvider:
      DrawFace(p, QRectF(4, 4, 40, 48), kAccent);
      DrawBadgeText(p, QRectF(36, 36, 26, 26), QStringLiteral("\u2193"), kSecond);
      break;
    case CommandId::kUninstallProvider:
      DrawFace(p, QRectF(4, 4, 40, 48), kAccent);
      DrawBadgeText(p, QRectF(36, 36, 26, 26), QStringLiteral("\u00d7"), kWarn);
      break;
    case CommandId::kTestInLogin:
      p.setPen(QPen(kAccent, 6));
      p.setBrush(Qt::NoBrush);
      // The span 0 to 180*16 draws the upper half of the ellipse, and the two vertical lines carry
      // its ends at x 18 and 46 down into the body drawn next.
      p.drawArc(QRectF(18, 6, 28, 30), 0, 180 * 16);
      p.drawLine(QPointF(18, 21), QPointF(18, 30));
      p.drawLine(QPointF(46, 21), QPointF(46, 30));
      p.setPen(Qt::NoPen);
      p.setBrush(kAccent);
      p.drawRoundedRect(QRectF(10, 28, 44, 32), 4, 4);
      p.setBrush(Qt::white);
      p.drawEllipse(QPointF(32, 42), 5, 5);
      break;
    case CommandId::kTestInUi:
      p.setPen(QPen(kAccent, 4));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(4, 10, 56, 44), 4, 4);
      p.drawLine(QPointF(4, 20), QPointF(60, 20));
      p.setPen(Qt::NoPen);
      p.setBrush(kAccent);
      for (int i = 0; i < 5; ++i) p.drawEllipse(QPointF(14 + i * 9, 38), 3.5, 3.5);
      break;
    case CommandId::kHelp:
      DrawBadgeText(p, full, QStringLiteral("?"), kAccent);
      break;
    case CommandId::kAbout:
      DrawBadgeText(p, full, QStringLiteral("i"), kAccent);
      break;
    case CommandId::kVisitWebsite:
      p.setPen(QPen(kAccent, 4));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(full);
      p.drawEllipse(QRectF(20, 4, 24, 56));
      p.drawLine(QPointF(4, 32), QPointF(60, 32));
      p.drawLine(QPointF(9, 18), QPointF(55, 18));
      p.drawLine(QPointF(9, 46), QPointF(55, 46));
      break;
  }
}

template <typename Draw>
QIcon Drawn(Draw draw) {
  QIcon icon;
  for (const int scale : {1, 2}) {
    QPixmap pixmap(kSize * scale, kSize * scale);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    draw(p);
    p.end();
    // The ratio is set after painting, so the 128-pixel pixmap reports a 64-unit logical size, and
    // QIcon can offer it to screens with a ratio of 2.
    pixmap.setDevicePixelRatio(scale);
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

QIcon ApplicationIcon() {
  return Drawn([](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    DrawFace(p, QRectF(12, 8, 40, 48), Qt::white);
  });
}

QIcon CommandIcon(const CommandInfo& command) {
  const QIcon drawn = Drawn([&](QPainter& p) { DrawCommand(p, command.id); });
  // With no theme name the drawn icon is used directly; otherwise QIcon::fromTheme returns the
  // drawn icon as its fallback when the theme lacks that name.
  if (command.themeIcon.empty()) return drawn;
  return QIcon::fromTheme(QString::fromUtf8(command.themeIcon.data(),
                                            static_cast<qsizetype>(command.themeIcon.size())),
                          drawn);
}

}  // namespace orvane::app
