// Draws the About window's images into a folder: "qelclient.png" (the program's picture, the
// fallback), "qelmabout.png" (the information page) and "qelmcred.png" (the credits page). The
// artwork is the project's own: a screen with a remote window on it, and for the credits the same
// screen with three figures. Shapes only, so that no font is needed at build time.
//   about_art OUTPUT_DIR

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>

#include <cstdio>

namespace {

constexpr int kSide = 128;

// The common ground: a rounded screen with a dark bezel and a blue desktop.
void drawScreen(QPainter& p, const QColor& top, const QColor& bottom) {
    QPainterPath bezel;
    bezel.addRoundedRect(QRectF(8, 14, 112, 82), 10, 10);
    p.fillPath(bezel, QColor(40, 44, 52));
    QLinearGradient desk(0, 20, 0, 90);
    desk.setColorAt(0, top);
    desk.setColorAt(1, bottom);
    QPainterPath glass;
    glass.addRoundedRect(QRectF(14, 20, 100, 70), 5, 5);
    p.fillPath(glass, desk);
    // The stand.
    QPainterPath stand;
    stand.moveTo(54, 96);
    stand.lineTo(74, 96);
    stand.lineTo(80, 112);
    stand.lineTo(48, 112);
    stand.closeSubpath();
    p.fillPath(stand, QColor(70, 76, 88));
    p.fillRect(QRectF(38, 110, 52, 5), QColor(56, 60, 70));
}

// A remote window: a title bar, two lines of content and a round "link" emblem in its corner.
void drawRemoteWindow(QPainter& p, const QRectF& r) {
    p.fillRect(r, QColor(245, 247, 250));
    p.fillRect(QRectF(r.x(), r.y(), r.width(), 8), QColor(232, 120, 48));
    p.fillRect(QRectF(r.x() + 6, r.y() + 14, r.width() * 0.6, 4), QColor(170, 178, 190));
    p.fillRect(QRectF(r.x() + 6, r.y() + 22, r.width() * 0.4, 4), QColor(170, 178, 190));
    const QPointF c(r.right() - 9, r.bottom() - 9);
    QRadialGradient g(c, 8);
    g.setColorAt(0, QColor(120, 210, 120));
    g.setColorAt(1, QColor(40, 150, 70));
    p.setBrush(g);
    p.setPen(Qt::NoPen);
    p.drawEllipse(c, 7, 7);
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c + QPointF(-3, 0), c + QPointF(3, 0));
    p.drawLine(c + QPointF(1, -2), c + QPointF(3, 0));
    p.drawLine(c + QPointF(1, 2), c + QPointF(3, 0));
}

void drawFigure(QPainter& p, const QPointF& head, const QColor& colour) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(head, 7, 7);
    QPainterPath body;
    body.addRoundedRect(QRectF(head.x() - 11, head.y() + 9, 22, 20), 9, 9);
    p.fillPath(body, colour);
}

QImage canvas() {
    QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

bool save(const QImage& image, const QString& dir, const char* name) {
    const QString path = dir + "/" + name;
    if (image.save(path, "PNG")) return true;
    std::fprintf(stderr, "about_art: cannot write %s\n", path.toLocal8Bit().constData());
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: about_art OUTPUT_DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);

    QImage program = canvas();
    {
        QPainter p(&program);
        p.setRenderHint(QPainter::Antialiasing);
        drawScreen(p, QColor(66, 133, 214), QColor(28, 70, 140));
        drawRemoteWindow(p, QRectF(30, 30, 68, 48));
    }
    QImage about = canvas();
    {
        QPainter p(&about);
        p.setRenderHint(QPainter::Antialiasing);
        drawScreen(p, QColor(86, 160, 230), QColor(34, 84, 160));
        drawRemoteWindow(p, QRectF(22, 26, 56, 40));
        drawRemoteWindow(p, QRectF(50, 44, 56, 40));
    }
    QImage credits = canvas();
    {
        QPainter p(&credits);
        p.setRenderHint(QPainter::Antialiasing);
        drawScreen(p, QColor(250, 200, 110), QColor(220, 130, 50));
        drawFigure(p, QPointF(38, 44), QColor(60, 90, 160));
        drawFigure(p, QPointF(64, 38), QColor(200, 60, 60));
        drawFigure(p, QPointF(90, 44), QColor(50, 140, 80));
    }
    const bool ok = save(program, dir, "qelclient.png") && save(about, dir, "qelmabout.png") &&
                    save(credits, dir, "qelmcred.png");
    return ok ? 0 : 1;
}
