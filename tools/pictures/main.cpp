// Draws the front-panel pictures and the refresh icon of the panel widget.
//
//   pictures OUTPUT_DIR
//
// writes ScreenR3.png, ScreenR3s.png, ScreenКХ2.png, ScreenKX3.PNG and
// refresh.png into OUTPUT_DIR (normally images/ of the source tree). Run it by
// hand after changing a drawing and commit the PNGs; the build embeds the
// committed files.
//
// Everything is vector drawing with anti-aliasing. The places that the program
// relies on (display windows, lamp spots, keys and their colours) are drawn at
// fixed pixel coordinates that the panel widget and its tests use; the
// decoration around them is free. Every key is drawn centred on its area in the
// panel widget's own key maps (panel/keymap.h), the areas that the widget
// hit-tests.

#include "panel/keymap.h"

#include <QDir>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>
#include <QTransform>

#include <cmath>
#include <cstdlib>

namespace {

const QString kSans = QStringLiteral("Liberation Sans");
const QString kCondensed = QStringLiteral("Liberation Sans Narrow");

// ---------------------------------------------------------------- helpers

// The area of a key (a cell value of the map) in picture coordinates: a range
// from..to covers the pixels from to to, so the area ends at to + 1.
QRectF keyArea(const KeyMap& map, int cell)
{
    const KeyArea area = findKeyArea(map, cell);
    if (!area.found) {
        QTextStream(stderr) << "no key " << cell << " in the key map\n";
        std::exit(1);
    }
    return QRectF(QPointF(area.column.from, area.row.from), QPointF(area.column.to + 1, area.row.to + 1));
}

QPointF keyCentre(const KeyMap& map, int cell)
{
    return keyArea(map, cell).center();
}

// For a key drawn by a design of its own rather than centred on its area: the
// drawing must lie inside the area, or it would be drawn where it is not hit.
void requireInside(const QRectF& drawn, const KeyMap& map, int cell)
{
    if (!keyArea(map, cell).contains(drawn)) {
        QTextStream(stderr) << "key " << cell << " is drawn outside its key area\n";
        std::exit(1);
    }
}

QFont sansFont(qreal pixelSize, bool bold = false, const QString& family = kSans)
{
    QFont f(family);
    f.setPixelSize(qMax(1, qRound(pixelSize)));
    f.setBold(bold);
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// Text as a filled path, so that it scales smoothly and can be fitted exactly.
QPainterPath textPath(const QString& text, const QFont& font)
{
    QPainterPath p;
    p.addText(0, 0, font, text);
    return p;
}

// Places text into box: scaled to the box height (cap height) and, when
// stretchWidth, to its width; aligned left, centre or right otherwise.
// Returns the x of the text's right end.
qreal fitText(QPainter& p, const QRectF& box, const QString& text, const QFont& font, const QColor& color,
              Qt::Alignment align = Qt::AlignLeft, bool stretchWidth = false)
{
    QPainterPath path = textPath(text, font);
    const QRectF b = path.boundingRect();
    if (b.isEmpty())
        return box.left();
    const qreal sy = box.height() / b.height();
    const qreal sx = stretchWidth ? box.width() / b.width() : sy;
    QTransform t;
    qreal x = box.left();
    if (!stretchWidth) {
        if (align & Qt::AlignHCenter)
            x = box.center().x() - b.width() * sx / 2;
        else if (align & Qt::AlignRight)
            x = box.right() - b.width() * sx;
    }
    t.translate(x, box.top());
    t.scale(sx, sy);
    t.translate(-b.left(), -b.top());
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(t.map(path));
    p.restore();
    return x + b.width() * sx;
}

// Plain text with its baseline at (x, y).
void text(QPainter& p, qreal x, qreal y, const QString& s, const QFont& font, const QColor& color)
{
    p.save();
    p.setPen(color);
    p.setFont(font);
    p.drawText(QPointF(x, y), s);
    p.restore();
}

void centredText(QPainter& p, const QPointF& c, const QString& s, const QFont& font, const QColor& color)
{
    QPainterPath path = textPath(s, font);
    const QRectF b = path.boundingRect();
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.translate(c.x() - b.center().x(), c.y() - b.center().y());
    p.drawPath(path);
    p.restore();
}

QColor shade(const QColor& c, int percent)
{
    return percent >= 0 ? c.lighter(100 + percent) : c.darker(100 - percent);
}

// A flat plate with a thin bevel: lighter on its top and left, darker on its
// bottom and right. The face keeps the exact colour.
void bevelPlate(QPainter& p, const QRectF& r, const QColor& face, qreal radius = 0, qreal depth = 1.5)
{
    p.save();
    p.setPen(Qt::NoPen);
    QLinearGradient edge(r.topLeft(), r.bottomRight());
    edge.setColorAt(0, shade(face, 45));
    edge.setColorAt(0.5, face);
    edge.setColorAt(1, shade(face, -45));
    p.setBrush(edge);
    p.drawRoundedRect(r, radius, radius);
    p.setBrush(face);
    const QRectF inner = r.adjusted(depth, depth, -depth, -depth);
    p.drawRoundedRect(inner, qMax<qreal>(0, radius - depth), qMax<qreal>(0, radius - depth));
    p.restore();
}

// A recessed frame around a window: four bevel faces, the top and left ones
// in shadow, the bottom and right ones catching the light.
void sunkenFrame(QPainter& p, const QRectF& outer, const QRectF& inner, const QColor& base)
{
    const QPointF o1 = outer.topLeft(), o2 = outer.topRight(), o3 = outer.bottomRight(), o4 = outer.bottomLeft();
    const QPointF i1 = inner.topLeft(), i2 = inner.topRight(), i3 = inner.bottomRight(), i4 = inner.bottomLeft();
    auto face = [&](QPointF a, QPointF b, QPointF c, QPointF d, const QColor& color) {
        QPainterPath path;
        path.moveTo(a);
        path.lineTo(b);
        path.lineTo(c);
        path.lineTo(d);
        path.closeSubpath();
        p.setBrush(color);
        p.drawPath(path);
    };
    p.save();
    p.setPen(Qt::NoPen);
    face(o1, o2, i2, i1, shade(base, -45)); // top
    face(o1, i1, i4, o4, shade(base, -30)); // left
    face(o4, i4, i3, o3, shade(base, 40));  // bottom
    face(o2, o3, i3, i2, shade(base, 20));  // right
    p.setPen(QPen(shade(base, -60), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(outer.adjusted(0.5, 0.5, -0.5, -0.5));
    p.restore();
}

// Soft shadow under a round shape.
void roundShadow(QPainter& p, const QPointF& c, qreal r, qreal offset = 2.0)
{
    p.save();
    QRadialGradient g(c + QPointF(offset * 0.6, offset), r + 4);
    g.setColorAt(0.75, QColor(0, 0, 0, 110));
    g.setColorAt(1.0, QColor(0, 0, 0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(c + QPointF(offset * 0.6, offset), r + 4, r + 4);
    p.restore();
}

// A round push key: a bezel ring around a domed face. The face keeps its
// colour in the middle so that the key can be recognised by colour.
void roundKey(QPainter& p, const QPointF& c, qreal faceRadius, qreal bezel, const QColor& face,
              const QColor& bezelColor)
{
    roundShadow(p, c, faceRadius + bezel);
    p.save();
    p.setPen(Qt::NoPen);
    QLinearGradient ring(c - QPointF(0, faceRadius + bezel), c + QPointF(0, faceRadius + bezel));
    ring.setColorAt(0, shade(bezelColor, 60));
    ring.setColorAt(1, shade(bezelColor, -60));
    p.setBrush(ring);
    p.drawEllipse(c, faceRadius + bezel, faceRadius + bezel);
    QRadialGradient dome(c - QPointF(faceRadius * 0.35, faceRadius * 0.45), faceRadius * 1.5);
    dome.setColorAt(0, shade(face, 25));
    dome.setColorAt(0.3, face);
    dome.setColorAt(0.75, face);
    dome.setColorAt(1, shade(face, -28));
    p.setBrush(dome);
    p.drawEllipse(c, faceRadius, faceRadius);
    p.restore();
}

void screwHead(QPainter& p, const QPointF& c, qreal r)
{
    roundShadow(p, c, r, 1.5);
    p.save();
    QRadialGradient g(c - QPointF(r * 0.4, r * 0.4), r * 1.6);
    g.setColorAt(0, QColor(235, 235, 238));
    g.setColorAt(0.6, QColor(160, 160, 165));
    g.setColorAt(1, QColor(90, 90, 95));
    p.setPen(QPen(QColor(70, 70, 74), 0.8));
    p.setBrush(g);
    p.drawEllipse(c, r, r);
    p.setPen(QPen(QColor(60, 60, 64), r * 0.28, Qt::SolidLine, Qt::RoundCap));
    // A cross recess, turned a little as a real screw sits.
    const qreal a = 0.35;
    const QPointF u(std::cos(a) * r * 0.62, std::sin(a) * r * 0.62);
    const QPointF v(-u.y(), u.x());
    p.drawLine(c - u, c + u);
    p.drawLine(c - v, c + v);
    p.restore();
}

QPainterPath triangle(const QPointF& a, const QPointF& b, const QPointF& c)
{
    QPainterPath t;
    t.moveTo(a);
    t.lineTo(b);
    t.lineTo(c);
    t.closeSubpath();
    return t;
}

// A chevron of two strokes with its tip at tip, opening in direction (dx, dy).
void chevron(QPainter& p, const QPointF& tip, qreal dx, qreal dy, qreal size, const QColor& color, qreal width)
{
    // (dx, dy) is the unit direction from the tip into the opening.
    const QPointF along(dx * size, dy * size);
    const QPointF across(-dy * size, dx * size);
    QPainterPath path;
    path.moveTo(tip + along + across);
    path.lineTo(tip);
    path.lineTo(tip + along - across);
    p.save();
    p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    p.restore();
}

QImage canvas(int w, int h, const QColor& fill)
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(fill);
    return img;
}

void prepare(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
}

// ---------------------------------------------------------------- "Ruvex 3"

const QColor kGreyEdge(176, 176, 176);
const QColor kNavy(0, 21, 46);
const QColor kOrange(245, 130, 32);
const QColor kLightBlue(34, 76, 109);
const QColor kRuvexField(240, 240, 238);

// A lamp socket: a black ring around a white spot for the program's lamp disc.
void lampSocket(QPainter& p, const QRectF& ring, const QRectF& spot)
{
    p.save();
    p.setPen(Qt::NoPen);
    QRadialGradient bezel(ring.center() - QPointF(3, 3), ring.width() * 0.7);
    bezel.setColorAt(0, QColor(70, 72, 76));
    bezel.setColorAt(0.6, QColor(18, 18, 20));
    bezel.setColorAt(1, QColor(0, 0, 0));
    p.setBrush(bezel);
    p.drawEllipse(ring);
    p.setBrush(QColor(8, 8, 10));
    p.drawEllipse(ring.adjusted(3, 3, -3, -3));
    p.restore();
    // The white spot fills its rectangle but for rounded corners.
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(spot, 3.5, 3.5);
    p.restore();
}

QImage drawRuvex(bool service)
{
    QImage img = canvas(740, 370, kGreyEdge);
    QPainter p(&img);
    prepare(p);

    // Top edge: brushed light grey, rows 0 to 10.
    {
        QLinearGradient g(0, 0, 0, 11);
        g.setColorAt(0, QColor(196, 196, 196));
        g.setColorAt(0.3, kGreyEdge);
        g.setColorAt(1, kGreyEdge);
        p.fillRect(QRect(0, 0, 740, 11), g);
        p.fillRect(QRect(0, 10, 740, 1), QColor(150, 150, 150));
    }
    // Navy top band, rows 11 to 40, and the body, rows 41 to 291.
    p.fillRect(QRect(0, 11, 740, 30), kNavy);
    p.fillRect(QRect(0, 41, 740, 251), kNavy);
    p.fillRect(QRect(0, 11, 740, 1), QColor(40, 62, 90));
    // A thin seam between the band and the body.
    p.fillRect(QRect(0, 40, 740, 1), QColor(0, 10, 24));
    // Orange stripes along the body.
    p.fillRect(QRect(0, 43, 740, 3), kOrange);
    p.fillRect(QRect(0, 286, 740, 3), kOrange);
    p.fillRect(QRect(0, 46, 740, 1), QColor(150, 70, 10));
    // Grey band under the body, rows 292 to 323.
    {
        p.fillRect(QRect(0, 292, 740, 32), kGreyEdge);
        p.fillRect(QRect(0, 292, 740, 1), QColor(205, 205, 205));
        p.fillRect(QRect(0, 323, 740, 1), QColor(150, 150, 150));
    }
    // Rating plate, rows 324 to 369.
    p.fillRect(QRect(0, 324, 740, 46), kNavy);

    // Top band, left: description and model name.
    const QColor white(255, 255, 255);
    const QColor dimWhite(200, 212, 226);
    fitText(p, QRectF(14, 16, 180, 8), QStringLiteral("ИЗМЕРИТЕЛЬ-РЕГУЛЯТОР"), sansFont(20, true), dimWhite,
            Qt::AlignLeft, true);
    fitText(p, QRectF(14, 28, 180, 8), QStringLiteral("МИКРОПРОЦЕССОРНЫЙ"), sansFont(20, true), dimWhite, Qt::AlignLeft,
            true);
    p.fillRect(QRectF(201, 16, 1, 20), QColor(60, 90, 125));
    // The model name fills x 211 to 320; its first letter carries the
    // service prompt spot (x 216 to 224, y 21 to 29).
    fitText(p, QRectF(211, 15, 110, 20), QStringLiteral("RUVEX 3"), sansFont(40, true), white, Qt::AlignLeft, true);

    // Top band, right: the two lamp sockets with their captions.
    lampSocket(p, QRectF(451, 15, 22, 22), QRectF(457, 21, 10, 11));
    lampSocket(p, QRectF(543, 15, 22, 22), QRectF(549, 21, 10, 11));
    fitText(p, QRectF(478, 21, 42, 10), QStringLiteral("СЕТЬ"), sansFont(20, true), white);
    fitText(p, QRectF(570, 21, 60, 10), QStringLiteral("АВАРИЯ"), sansFont(20, true), white);

    // Display window: a double black frame with a light line between the
    // rings, outer edge (33, 52) to (319, 261), field (41, 60) to (311, 252).
    {
        p.save();
        p.setRenderHint(QPainter::Antialiasing, false);
        // Shadow on the body.
        p.fillRect(QRect(35, 262, 287, 2), QColor(0, 10, 22));
        p.fillRect(QRect(320, 54, 2, 210), QColor(0, 10, 22));
        p.fillRect(QRect(33, 52, 287, 210), QColor(0, 0, 0));
        // Thin light line between the rings.
        p.setPen(QColor(150, 156, 160));
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRect(37, 56, 278, 200));
        p.setPen(Qt::NoPen);
        p.fillRect(QRect(41, 60, 271, 193), kRuvexField);
        p.restore();
    }

    // Key diamond: a square turned by 45 degrees with rounded corners around
    // the ENT key, its orange outline 215 pixels across.
    const QPointF kc = keyCentre(kRuvexKeys, 13);
    {
        const qreal outerHalf = 108.0; // centre to outer corner, before rounding
        const qreal side = outerHalf * std::sqrt(2.0);
        auto diamond = [&](qreal inset, qreal radius) {
            QPainterPath path;
            const qreal s = side - 2 * inset;
            path.addRoundedRect(QRectF(-s / 2, -s / 2, s, s), radius, radius);
            QTransform t;
            t.translate(kc.x(), kc.y());
            t.rotate(45);
            return t.map(path);
        };
        // The rounded corners pull the tips in; start from a slightly larger
        // square so that the outline reaches 107.5 pixels from the centre.
        const qreal grow = 8.0 * (std::sqrt(2.0) - 1.0) / std::sqrt(2.0) * 1.0;
        const QPainterPath outer = diamond(-grow, 8);
        const QPainterPath inner = diamond(-grow + 6, 5);
        // Shadow.
        p.save();
        p.translate(2, 3);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 90));
        p.drawPath(outer);
        p.restore();
        p.setPen(Qt::NoPen);
        QLinearGradient og(kc - QPointF(0, 108), kc + QPointF(0, 108));
        og.setColorAt(0, kOrange.lighter(115));
        og.setColorAt(1, kOrange.darker(112));
        p.setBrush(og);
        p.drawPath(outer);
        // Navy face with a soft dome.
        QRadialGradient face(kc - QPointF(20, 30), 150);
        face.setColorAt(0, QColor(18, 48, 82));
        face.setColorAt(0.7, QColor(4, 28, 58));
        face.setColorAt(1, QColor(0, 18, 40));
        p.setBrush(face);
        p.drawPath(inner);

        // Orange diagonals between the arrow keys, from the centre key to the
        // middle of each side.
        p.save();
        p.setClipPath(inner);
        p.setPen(QPen(kOrange, 4, Qt::SolidLine, Qt::FlatCap));
        for (int i = 0; i < 4; ++i) {
            const qreal a = (45.0 + 90.0 * i) * M_PI / 180.0;
            p.drawLine(kc + QPointF(std::cos(a), std::sin(a)) * 30, kc + QPointF(std::cos(a), std::sin(a)) * 100);
        }
        p.restore();

        // Centre key ENT.
        roundShadow(p, kc, 28, 1.5);
        p.setPen(QPen(kOrange, 3));
        QRadialGradient ent(kc - QPointF(8, 10), 40);
        ent.setColorAt(0, QColor(30, 66, 104));
        ent.setColorAt(1, QColor(2, 24, 52));
        p.setBrush(ent);
        p.drawEllipse(kc, 27, 27);
        centredText(p, kc, QStringLiteral("ENT"), sansFont(17, true), Qt::white);

        // White arrow triangles at the four corners, 33 wide and 27.5 deep,
        // their centres 66 pixels out from ENT's along the diamond's axes. The
        // pad is symmetric while its key areas are not quite (the right key's
        // area lies 5 pixels nearer to ENT than the others): each triangle must
        // lie inside the area of its key.
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        const struct
        {
            int key;
            qreal dx; // the way the arrow points
            qreal dy;
        } arrows[] = {{4, 0, -1}, {2, 0, 1}, {1, -1, 0}, {3, 1, 0}};
        for (const auto& a : arrows) {
            const QPointF c = kc + QPointF(a.dx, a.dy) * 66;
            const QPointF along(a.dx * 27.5 / 2, a.dy * 27.5 / 2);
            const QPointF across(-a.dy * 33.0 / 2, a.dx * 33.0 / 2);
            const QPainterPath arrow = triangle(c + along, c - along + across, c - along - across);
            requireInside(arrow.boundingRect(), kRuvexKeys, a.key);
            p.drawPath(arrow);
        }
    }

    // ESC on its lighter blue field.
    {
        const QPointF ec = keyCentre(kRuvexKeys, 27);
        p.setPen(Qt::NoPen);
        bevelPlate(p, QRectF(ec.x() - 39, ec.y() - 91, 78, 182), kLightBlue, 8, 1.5);
        roundShadow(p, ec, 36, 2.5);
        p.setBrush(Qt::white);
        p.drawEllipse(ec, 36, 36);
        QRadialGradient face(ec - QPointF(10, 12), 48);
        face.setColorAt(0, QColor(36, 74, 112));
        face.setColorAt(1, QColor(0, 22, 48));
        p.setBrush(face);
        p.drawEllipse(ec, 31, 31);
        centredText(p, ec, QStringLiteral("ESC"), sansFont(18, true), Qt::white);
    }

    // Lettering on the body.
    text(p, 34, 281, QStringLiteral("ИНДИКАТОР"), sansFont(10, true), QColor(170, 186, 206));
    text(p, kc.x() - 107.5, 281, QStringLiteral("УПРАВЛЕНИЕ"), sansFont(10, true), QColor(170, 186, 206));

    // Rating plate.
    {
        const QColor plate(230, 236, 244);
        fitText(p, QRectF(34, 332, 150, 12), QStringLiteral("RUVEX 3"), sansFont(30, true), plate);
        text(p, 34, 362, QStringLiteral("~220 В  50 Гц  6 ВА    IP54    RS-485 / Ethernet"), sansFont(11), plate);
        text(p, 420, 342, QStringLiteral("Зав. №"), sansFont(11), plate);
        p.setPen(QPen(plate, 0.8));
        p.drawLine(QPointF(462, 343), QPointF(560, 343));
        text(p, 420, 362, QStringLiteral("Изготовлено"), sansFont(11), plate);
        p.drawLine(QPointF(494, 363), QPointF(560, 363));
        p.setPen(QPen(plate, 1.2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(600, 331, 110, 32), 4, 4);
        centredText(p, QPointF(655, 347), QStringLiteral("MODBUS"), sansFont(14, true), plate);
    }

    if (service) {
        // Service key P: a red ring with a red letter on its key in the grey
        // band, the ring 31 pixels across so that it stays inside the band.
        const QPointF sc = keyCentre(kRuvexKeys, 29 | kServiceKeyFlag);
        p.setPen(QPen(QColor(255, 0, 0), 3));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(sc, 14, 14);
        centredText(p, sc, QStringLiteral("P"), sansFont(20, true), QColor(255, 0, 0));
    }
    p.end();
    return img;
}

// ---------------------------------------------------------------- "KRAVO-KX2"

const QColor kKxMid(150, 150, 155);
const QColor kKxDark(87, 87, 89);
const QColor kTeal(19, 139, 132);
const QColor kCard(222, 222, 230);
const QColor kKx2Window(223, 226, 236);

void lampMark(QPainter& p, const QPointF& c, qreal r, const QColor& color)
{
    p.save();
    p.setPen(QPen(QColor(20, 20, 22), 1.2));
    QRadialGradient g(c - QPointF(r * 0.3, r * 0.3), r * 1.4);
    g.setColorAt(0, color.lighter(150));
    g.setColorAt(1, color.darker(170));
    p.setBrush(g);
    p.drawEllipse(c, r, r);
    p.restore();
}

QImage drawKx2()
{
    QImage img = canvas(739, 373, QColor(60, 60, 62));
    QPainter p(&img);
    prepare(p);

    // Housing parts: left (x 2 to 456), right (x 459 to 697), right edge
    // (x 700 to 736); dark joints between them.
    bevelPlate(p, QRectF(0, 0, 459, 373), kKxMid, 0, 2);
    p.fillRect(QRectF(2, 2, 455, 369), kKxMid);
    bevelPlate(p, QRectF(457, 0, 243, 373), kKxDark, 0, 2);
    p.fillRect(QRectF(459, 2, 239, 369), kKxDark);
    bevelPlate(p, QRectF(698, 0, 41, 373), kKxMid, 0, 2);
    p.fillRect(QRectF(700, 2, 37, 369), kKxMid);

    const QColor white(255, 255, 255);
    // Model name and technical lettering.
    fitText(p, QRectF(14, 18, 236, 28), QStringLiteral("KRAVO-KX2"), sansFont(60, true), white);
    fitText(p, QRectF(14, 56, 236, 9), QStringLiteral("КОНТРОЛЛЕР ТЕХНОЛОГИЧЕСКИЙ"), sansFont(20, true),
            QColor(238, 238, 242), Qt::AlignLeft, true);
    text(p, 284, 26, QStringLiteral("~220 В  50 Гц"), sansFont(11, true), white);
    text(p, 284, 42, QStringLiteral("Потр. мощность 8 ВА"), sansFont(11), white);
    text(p, 284, 58, QStringLiteral("RS-485   Modbus RTU"), sansFont(11), white);
    text(p, 284, 74, QStringLiteral("IP54   -20...+50 °C"), sansFont(11), white);

    // Lamp strip near y 99 to 113 with three marks.
    p.fillRect(QRectF(8, 99, 440, 15), QColor(48, 48, 52));
    p.fillRect(QRectF(8, 99, 440, 1), QColor(30, 30, 32));
    p.fillRect(QRectF(8, 113, 440, 1), QColor(175, 175, 180));
    const QFont small = sansFont(10, true);
    lampMark(p, QPointF(22, 106.5), 4.5, QColor(40, 170, 60));
    text(p, 32, 110.5, QStringLiteral("СЕТЬ"), small, white);
    lampMark(p, QPointF(122, 106.5), 4.5, QColor(220, 160, 20));
    text(p, 132, 110.5, QStringLiteral("ОТКАЗ ДАТЧИКА"), small, white);
    lampMark(p, QPointF(272, 106.5), 4.5, QColor(210, 40, 30));
    text(p, 282, 110.5, QStringLiteral("АВАРИЯ"), small, white);

    // Serial number line.
    text(p, 14, 142, QStringLiteral("Зав. № 2026-0417"), sansFont(11), QColor(40, 40, 44));
    text(p, 250, 142, QStringLiteral("ТУ 4218-002-2026"), sansFont(11), QColor(40, 40, 44));

    // Modes heading (rows 162 to 182) over the reference card (3, 185) to (432, 358).
    p.fillRect(QRectF(3, 162, 430, 21), kTeal);
    fitText(p, QRectF(14, 167, 70, 11), QStringLiteral("РЕЖИМЫ"), sansFont(20, true), white);
    p.fillRect(QRectF(3, 185, 430, 174), kCard);
    p.fillRect(QRectF(3, 358, 430, 1), QColor(170, 170, 178));
    p.fillRect(QRectF(432, 185, 1, 174), QColor(170, 170, 178));
    const QStringList modes = {
        QStringLiteral("Измерение"),       QStringLiteral("Уставка 1"), QStringLiteral("Уставка 2"),
        QStringLiteral("Гистерезис"),      QStringLiteral("Задержка"),  QStringLiteral("Калибровка 0"),
        QStringLiteral("Калибровка 100"),  QStringLiteral("Фильтр"),    QStringLiteral("Сетевой адрес"),
        QStringLiteral("Скорость обмена"), QStringLiteral("Архив"),     QStringLiteral("Сброс аварий"),
        QStringLiteral("Тест реле"),       QStringLiteral("Пароль"),    QStringLiteral("Версия ПО"),
        QStringLiteral("Заводские уст."),
    };
    const QFont modeFont = sansFont(12);
    const QFont numFont = sansFont(12, true);
    for (int i = 0; i < modes.size(); ++i) {
        const int column = i / 8;
        const int row = i % 8;
        const qreal x = 14 + column * 212;
        const qreal y = 204 + row * 20;
        text(p, x, y, QString::number(i + 1).rightJustified(2, QLatin1Char(' ')) + QLatin1Char('.'), numFont,
             QColor(19, 100, 96));
        text(p, x + 26, y, modes[i], modeFont, QColor(30, 30, 36));
        p.setPen(QPen(QColor(190, 190, 200), 0.6));
        p.drawLine(QPointF(x, y + 5.5), QPointF(x + 196, y + 5.5));
    }
    p.setPen(QPen(QColor(180, 180, 190), 1));
    p.drawLine(QPointF(218, 190), QPointF(218, 352));

    // Certification marks across the top of the right part.
    {
        const QColor mark(225, 225, 230);
        p.setPen(QPen(mark, 1.4));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(476, 14, 34, 24), 3, 3);
        centredText(p, QPointF(493, 26), QStringLiteral("IP54"), sansFont(11, true), mark);
        p.drawEllipse(QPointF(536, 26), 12, 12);
        centredText(p, QPointF(536, 26), QStringLiteral("RS"), sansFont(11, true), mark);
        QPainterPath warn = triangle(QPointF(574, 14), QPointF(561, 37), QPointF(587, 37));
        p.drawPath(warn);
        centredText(p, QPointF(574, 29), QStringLiteral("!"), sansFont(13, true), mark);
        p.drawRect(QRectF(600, 14, 24, 24));
        p.drawRect(QRectF(604, 18, 16, 16));
        p.drawRoundedRect(QRectF(636, 14, 46, 24), 3, 3);
        centredText(p, QPointF(659, 26), QStringLiteral("~220V"), sansFont(10, true), mark);
    }

    // Text window: field (472, 60) to (683, 111) in a bevelled grey frame.
    sunkenFrame(p, QRectF(463, 51, 230, 70), QRectF(472, 60, 212, 52), QColor(150, 150, 156));
    p.fillRect(QRectF(472, 60, 212, 52), kKx2Window);

    // Keypad: sixteen round keys, each centred on the area of its key code,
    // drawn row by row from the top left.
    const QColor digit(208, 208, 214);
    const QColor function(128, 128, 134);
    enum Kind { Digit, Function, TealKey };
    struct KeyDef
    {
        int code;
        QString label;
        Kind kind;
    };
    const KeyDef keys[] = {
        {1, "1", Digit},      {2, "2", Digit}, {3, "3", Digit},     {10, "E", Function},
        {4, "4", Digit},      {5, "5", Digit}, {6, "6", Digit},     {11, "dash", Function},
        {7, "7", Digit},      {8, "8", Digit}, {9, "9", Digit},     {12, "up", TealKey},
        {14, "ENT", TealKey}, {0, "0", Digit}, {15, "#", Function}, {13, "down", TealKey},
    };
    for (const KeyDef& k : keys) {
        const QColor face = k.kind == Digit ? digit : k.kind == Function ? function : kTeal;
        const QPointF centre = keyCentre(kKx2Keys, k.code);
        roundKey(p, centre, 20, 2.5, face, QColor(60, 60, 62));
        const QColor ink = k.kind == Digit ? QColor(25, 25, 30) : Qt::white;
        if (k.label == QLatin1String("up")) {
            chevron(p, centre - QPointF(0, 5), 0, 1, 9, ink, 3.2);
        } else if (k.label == QLatin1String("dash")) {
            p.save();
            p.setPen(QPen(ink, 3.2, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(centre - QPointF(7, 0), centre + QPointF(7, 0));
            p.restore();
        } else if (k.label == QLatin1String("down")) {
            chevron(p, centre + QPointF(0, 5), 0, -1, 9, ink, 3.2);
        } else {
            const qreal size = k.label.size() > 1 ? 13 : 20;
            centredText(p, centre, k.label, sansFont(size, true), ink);
        }
    }

    // Right edge with two screw heads.
    screwHead(p, QPointF(718, 40), 7);
    screwHead(p, QPointF(718, 333), 7);
    p.end();
    return img;
}

// ---------------------------------------------------------------- "KRAVO-KX3"

const QColor kKx3Edge(166, 174, 186);
const QColor kKx3Block(100, 100, 103);
const QColor kKx3Field(230, 231, 240);
const QColor kKx3Panel(198, 207, 209);
const QColor kKx3Teal(55, 170, 140);

QImage drawKx3()
{
    QImage img = canvas(739, 373, kKx3Edge);
    QPainter p(&img);
    prepare(p);

    // Housing edge: flat, with a light top and a dark bottom line.
    p.fillRect(QRect(0, 0, 739, 1), kKx3Edge.lighter(118));
    p.fillRect(QRect(0, 372, 739, 1), kKx3Edge.darker(118));

    // Dark block (1, 19) to (368, 326) holding the display window and the logo.
    bevelPlate(p, QRectF(0, 18, 370, 310), kKx3Block, 6, 1.5);
    p.fillRect(QRectF(1, 19, 368, 308), kKx3Block);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    // White frame, outer edge (64, 45) to (358, 255); field (75, 54) to (350, 247).
    p.fillRect(QRect(64, 45, 295, 211), Qt::white);
    p.fillRect(QRect(70, 50, 283, 201), QColor(205, 206, 214));
    p.fillRect(QRect(75, 54, 276, 194), kKx3Field);
    p.restore();
    // Logo under the window.
    {
        const QColor logo(235, 236, 240);
        p.setPen(QPen(kKx3Teal, 3));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(96, 290), 15, 15);
        centredText(p, QPointF(96, 290), QStringLiteral("K"), sansFont(18, true), logo);
        const qreal end = fitText(p, QRectF(120, 279, 150, 22), QStringLiteral("KRAVO"), sansFont(40, true), logo);
        fitText(p, QRectF(end + 10, 279, 70, 22), QStringLiteral("KX3"), sansFont(40, true), kKx3Teal);
    }

    // Right part: technical lettering at the top.
    const QColor ink(34, 40, 48);
    fitText(p, QRectF(390, 20, 200, 16), QStringLiteral("KRAVO-KX3"), sansFont(30, true), ink);
    text(p, 600, 34, QStringLiteral("~220 В  50 Гц  7 ВА"), sansFont(11), ink);
    text(p, 390, 54, QStringLiteral("RS-485 / Ethernet   Modbus RTU / TCP"), sansFont(11), ink);
    text(p, 630, 54, QStringLiteral("IP54"), sansFont(11, true), ink);

    // Lamp strip, rows 68 to 90, with its two marks.
    p.fillRect(QRectF(376, 68, 356, 23), QColor(72, 74, 80));
    p.fillRect(QRectF(376, 90, 356, 1), QColor(200, 205, 212));
    lampMark(p, QPointF(398, 79.5), 5.5, QColor(40, 170, 60));
    text(p, 410, 84, QStringLiteral("СЕТЬ"), sansFont(12, true), Qt::white);
    lampMark(p, QPointF(520, 79.5), 5.5, QColor(210, 40, 30));
    text(p, 532, 84, QStringLiteral("АВАРИЯ"), sansFont(12, true), Qt::white);

    // Key field, crossed by the teal band in rows 184 to 234.
    bevelPlate(p, QRectF(376, 98, 356, 232), kKx3Panel, 6, 1.5);
    p.fillRect(QRectF(378, 184, 352, 51), kKx3Teal);
    p.fillRect(QRectF(378, 184, 352, 1), kKx3Teal.lighter(125));
    p.fillRect(QRectF(378, 234, 352, 1), kKx3Teal.darker(125));

    // The dark round pad, 186 across, around the ENT key.
    const QPointF pc = keyCentre(kKx3Keys, 13);
    roundShadow(p, pc, 93, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(pc, 93, 93);
    {
        QRadialGradient g(pc - QPointF(30, 40), 170);
        g.setColorAt(0, QColor(92, 94, 100));
        g.setColorAt(0.6, QColor(62, 64, 70));
        g.setColorAt(1, QColor(44, 45, 50));
        p.setBrush(g);
        p.drawEllipse(pc, 91, 91);
    }
    // Chevrons on the four arrow keys, each centred on its key: its tip lies
    // half its 11-pixel depth before the centre, on the side it points to.
    const struct
    {
        int key;
        qreal dx; // the way the chevron opens, from its tip
        qreal dy;
    } chevrons[] = {{4, 0, 1}, {2, 0, -1}, {1, 1, 0}, {3, -1, 0}};
    for (const auto& c : chevrons) {
        const QPointF tip = keyCentre(kKx3Keys, c.key) - QPointF(c.dx, c.dy) * 5.5;
        chevron(p, tip, c.dx, c.dy, 11, Qt::white, 2.2);
    }
    // Teal ENT key in the middle, 60 across.
    roundKey(p, pc, 28, 2, kKx3Teal, QColor(30, 30, 34));
    centredText(p, pc, QStringLiteral("ENT"), sansFont(15, true), Qt::white);

    // ESC: a white round key with a black ring, 57 by 55 pixels, on its key.
    {
        const QPointF ec = keyCentre(kKx3Keys, 27);
        roundShadow(p, ec, 28.5, 2.5);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(10, 10, 12));
        p.drawEllipse(ec, 28.5, 27.5);
        QRadialGradient g(ec - QPointF(8, 9), 36);
        g.setColorAt(0, QColor(255, 255, 255));
        g.setColorAt(0.6, QColor(246, 246, 248));
        g.setColorAt(1, QColor(205, 206, 212));
        p.setBrush(g);
        p.drawEllipse(ec, 24, 23);
        centredText(p, ec, QStringLiteral("ESC"), sansFont(14, true), QColor(20, 20, 24));
    }
    text(p, 392, 318, QStringLiteral("ПУЛЬТ УПРАВЛЕНИЯ"), sansFont(11, true), QColor(70, 78, 86));

    // Corner screws.
    screwHead(p, QPointF(722, 14), 5);
    screwHead(p, QPointF(722, 358), 5);
    p.end();
    return img;
}

// ---------------------------------------------------------------- icon

QImage drawRefresh()
{
    // Drawn four times larger and scaled down for clean edges.
    const int s = 4;
    QImage big(24 * s, 24 * s, QImage::Format_ARGB32);
    big.fill(Qt::transparent);
    QPainter p(&big);
    prepare(p);
    p.scale(s, s);
    const QColor blue(125, 173, 210);
    const QPointF c(12, 12);
    const qreal r = 7.5;
    const qreal w = 3.2;
    QPen pen(blue, w, Qt::SolidLine, Qt::FlatCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
    // Upper arc from the right round over the top, its head pointing left
    // (Qt angles: 0 at three o'clock, counter-clockwise, in 1/16 degree).
    p.drawArc(box, 10 * 16, 130 * 16);
    // Lower arc from the left round under the bottom, its head pointing right.
    p.drawArc(box, 190 * 16, 130 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(blue);
    auto head = [&](qreal angleDeg, int direction) {
        // Arrow head at the arc's end, pointing along the turning direction.
        const qreal a = angleDeg * M_PI / 180.0;
        const QPointF on(c.x() + r * std::cos(a), c.y() - r * std::sin(a));
        // Tangent of counter-clockwise motion in screen coordinates.
        const QPointF tangent(-std::sin(a) * direction, -std::cos(a) * direction);
        const QPointF normal(std::cos(a), -std::sin(a));
        const qreal len = 5.4;
        const qreal half = 4.4;
        p.drawPath(triangle(on + tangent * len, on + normal * half, on - normal * half));
    };
    head(140, 1);
    head(320, 1);
    p.end();
    return big.scaled(24, 24, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

bool save(const QImage& img, const QString& dir, const QString& name)
{
    const QString path = QDir(dir).filePath(name);
    if (!img.save(path, "PNG")) {
        QTextStream(stderr) << "cannot write " << path << '\n';
        return false;
    }
    QTextStream(stdout) << path << ' ' << img.width() << 'x' << img.height() << '\n';
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Drawing needs fonts but no screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        QTextStream(stderr) << "usage: pictures OUTPUT_DIR\n";
        return 2;
    }
    const QString dir = args[1];
    // Opaque pictures are stored without alpha.
    auto opaque = [](const QImage& img) { return img.convertToFormat(QImage::Format_RGB32); };
    bool ok = save(opaque(drawRuvex(false)), dir, QStringLiteral("ScreenR3.png"));
    ok = save(opaque(drawRuvex(true)), dir, QStringLiteral("ScreenR3s.png")) && ok;
    ok = save(opaque(drawKx2()), dir, QStringLiteral("Screen\u041a\u04252.png")) && ok;
    ok = save(opaque(drawKx3()), dir, QStringLiteral("ScreenKX3.PNG")) && ok;
    ok = save(drawRefresh(), dir, QStringLiteral("refresh.png")) && ok;
    return ok ? 0 : 1;
}
