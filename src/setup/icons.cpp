/*
 * Draws the setup window's symbols and the application icon as vector shapes. Coordinates are
 * fractions of the side length, with y growing downwards, so one drawing serves different sizes.
 * The public functions make a transparent pixmap, set its pixel ratio and paint into it;
 * symbolPixmap() leaves the shapes to drawSymbol(). Inner details such as the tick are cut out of
 * the filled shape, so the background shows through and one colour is enough.
 */
#include "setup/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace companion::setup {
namespace {

// A gear of `teeth` teeth centred at `c`, outer radius `r`, with a hole.
QPainterPath gearPath(QPointF c, qreal r, int teeth) {
    QPainterPath path;
    const qreal inner = r * 0.76;
    for (int i = 0; i < teeth * 4; ++i) {
        // Four points make one tooth. With 8 teeth, points 1 and 2 lie on the outer circle at
        // 11.25° and 22.5°, points 3 and 4 on the inner one at 33.75° and 45°, where the next
        // tooth begins.
        const qreal angle = (i / 4.0) * 2 * M_PI / teeth;
        const qreal radius = (i % 4 == 1 || i % 4 == 2) ? r : inner;
        const QPointF p(c.x() + radius * std::cos(angle), c.y() + radius * std::sin(angle));
        if (i == 0) path.moveTo(p);
        else path.lineTo(p);
    }
    path.closeSubpath();
    QPainterPath hole;
    hole.addEllipse(c, r * 0.32, r * 0.32);
    return path.subtracted(hole);
}

void drawSymbol(QPainter& p, Symbol symbol, qreal s, const QColor& color) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    switch (symbol) {
        case Symbol::gear:
            p.drawPath(gearPath({s * 0.38, s * 0.40}, s * 0.36, 8));
            p.drawPath(gearPath({s * 0.76, s * 0.76}, s * 0.22, 6));
            break;
        case Symbol::accessibility: {
            QPainterPath ring;
            ring.addEllipse(QPointF(s / 2, s / 2), s * 0.48, s * 0.48);
            QPainterPath figure;
            figure.addEllipse(QPointF(s / 2, s * 0.24), s * 0.08, s * 0.08);
            figure.addRoundedRect(QRectF(s * 0.22, s * 0.36, s * 0.56, s * 0.08), s * 0.04, s * 0.04);
            figure.addRoundedRect(QRectF(s * 0.44, s * 0.36, s * 0.12, s * 0.28), s * 0.05, s * 0.05);
            QPainterPath legs;
            legs.moveTo(s * 0.45, s * 0.60);
            legs.lineTo(s * 0.36, s * 0.80);
            legs.lineTo(s * 0.43, s * 0.82);
            legs.lineTo(s * 0.50, s * 0.66);
            legs.lineTo(s * 0.57, s * 0.82);
            legs.lineTo(s * 0.64, s * 0.80);
            legs.lineTo(s * 0.55, s * 0.60);
            legs.closeSubpath();
            figure = figure.united(legs);
            p.drawPath(ring.subtracted(figure));
            break;
        }
        case Symbol::checkmark: {
            QPainterPath disc;
            disc.addEllipse(QPointF(s / 2, s / 2), s * 0.48, s * 0.48);
            QPainterPath tick;
            tick.moveTo(s * 0.26, s * 0.52);
            tick.lineTo(s * 0.43, s * 0.69);
            tick.lineTo(s * 0.75, s * 0.35);
            QPainterPathStroker stroker;
            stroker.setWidth(s * 0.11);
            stroker.setCapStyle(Qt::RoundCap);
            stroker.setJoinStyle(Qt::RoundJoin);
            // The stroker turns the open tick line into an area, because subtracted() works on
            // filled shapes.
            p.drawPath(disc.subtracted(stroker.createStroke(tick)));
            break;
        }
        case Symbol::warning: {
            QPainterPath triangle;
            triangle.moveTo(s * 0.50, s * 0.06);
            triangle.lineTo(s * 0.97, s * 0.90);
            triangle.lineTo(s * 0.03, s * 0.90);
            triangle.closeSubpath();
            QPainterPath mark;
            mark.addRoundedRect(QRectF(s * 0.45, s * 0.32, s * 0.10, s * 0.32), s * 0.05, s * 0.05);
            // The bar ends at 0.64 and the dot starts at 0.695, so a strip of the triangle stays
            // between them.
            mark.addEllipse(QPointF(s * 0.50, s * 0.76), s * 0.065, s * 0.065);
            p.drawPath(triangle.subtracted(mark));
            break;
        }
        case Symbol::update: {
            // The arcs are stroked, so this case sets a pen and no brush; the arrowheads need the
            // opposite, hence the switch back below.
            QPen pen(color, s * 0.11, Qt::SolidLine, Qt::RoundCap);
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            const QRectF box(s * 0.16, s * 0.16, s * 0.68, s * 0.68);
            // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock. The arcs
            // run from 30° to 170° and from 210° to 350°, leaving two gaps of 40°; the arrowheads
            // cover the ends at 170° and 350°.
            p.drawArc(box, 30 * 16, 140 * 16);
            p.drawArc(box, 210 * 16, 140 * 16);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            QPolygonF head1({QPointF(s * 0.12, s * 0.34), QPointF(s * 0.30, s * 0.34), QPointF(s * 0.20, s * 0.50)});
            QPolygonF head2({QPointF(s * 0.88, s * 0.66), QPointF(s * 0.70, s * 0.66), QPointF(s * 0.80, s * 0.50)});
            p.drawPolygon(head1);
            p.drawPolygon(head2);
            break;
        }
    }
}

}  // namespace

QPixmap symbolPixmap(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio) {
    // A size of 18 at ratio 2 allocates 36 by 36 pixels; setting the ratio lets the drawing keep
    // counting to 18. A new pixmap's content is undefined, hence the transparent fill.
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    drawSymbol(p, symbol, size, color);
    return pixmap;
}

QPixmap applicationIcon(int size, qreal devicePixelRatio) {
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QLinearGradient fill(0, 0, 0, s);
    fill.setColorAt(0, QColor(0x4c, 0x9b, 0xf5));
    fill.setColorAt(1, QColor(0x1f, 0x5f, 0xd1));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.22, s * 0.22);
    // A folder with a small gear: the file manager's companion.
    QPainterPath folder;
    folder.addRoundedRect(QRectF(s * 0.18, s * 0.30, s * 0.26, s * 0.12), s * 0.04, s * 0.04);
    folder.addRoundedRect(QRectF(s * 0.18, s * 0.36, s * 0.64, s * 0.40), s * 0.06, s * 0.06);
    // The slight transparency lets the gradient tint the folder, and the gear below repeats the
    // gradient's bottom colour.
    p.setBrush(QColor(255, 255, 255, 235));
    p.drawPath(folder);
    p.setBrush(QColor(0x1f, 0x5f, 0xd1));
    p.drawPath(gearPath({s * 0.50, s * 0.56}, s * 0.13, 8));
    return pixmap;
}

}  // namespace companion::setup
