// Draws the programs' pictures once; the PNGs are committed beside this file and compiled in as
// Qt resources. Run: quor_make_pictures <output folder> (needs fonts-noto-color-emoji).
//
// The keypad's animal and object pictures are single-colour silhouettes of Noto Color Emoji
// glyphs (SIL Open Font License 1.1, see NOTICE); everything else is drawn here.
#include <QColor>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

const QColor kKeyGround(184, 182, 222);  // the keypad's pale violet
const QColor kAnimalBlue(24, 92, 198);   // light blue, chosen for contrast on the ground
const QColor kObjectBlue(16, 24, 104);   // dark blue
const char* kEmojiFont = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

// Turns an sRGB channel of 0 to 255 into linear light from 0 to 1. Values up to 10 take the
// straight-line part (10 / 255 = 0.0392), and from 11 on the power curve applies.
double channel(int c) {
    const double v = c / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
// The three weights add up to 1, so black gives 0 and white gives 1.
double luminance(const QColor& c) {
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}
// The swap puts the lighter colour on top, so the order of the arguments does not matter and the
// result is at least 1. Black against white gives 1.05 / 0.05 = 21.
double contrast(const QColor& a, const QColor& b) {
    double la = luminance(a), lb = luminance(b);
    if (la < lb) std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

// Writes one PNG and reports a failure on stderr. The folder must already exist, because
// QImage::save does not create it; main makes it first.
bool save(const QImage& image, const QString& dir, const QString& name) {
    const QString path = dir + "/" + name + ".png";
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// An emoji as a silhouette of one colour, fitted into size x size on the key ground.
QImage silhouette(const QString& family, char32_t codepoint, const QColor& colour, int size) {
    // U+FE0F asks for the emoji form of the preceding character. It matters for code points such
    // as the umbrella, U+2602, which default to the plain text form.
    const QString text = QString::fromUcs4(&codepoint, 1) + QChar(0xFE0F);
    QFont font(family);
    font.setPixelSize(109);
    // Colour bitmap glyphs are drawn in colour; only their coverage is kept.
    QImage glyph(240, 240, QImage::Format_ARGB32_Premultiplied);
    // The canvas must start fully transparent, since the alpha left after drawing is what tells
    // the glyph from its surroundings.
    glyph.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixels are read below.
        QPainter p(&glyph);
        p.setFont(font);
        p.drawText(glyph.rect(), Qt::AlignCenter, text);
    }
    // Grows into the smallest rectangle around the pixels with alpha above 24 of 255; fainter ones
    // count as background here and in the second pass. It starts empty, so a glyph that draws
    // nothing leaves it empty.
    QRect box;
    for (int y = 0; y < glyph.height(); ++y)
        for (int x = 0; x < glyph.width(); ++x)
            if (qAlpha(glyph.pixel(x, y)) > 24) box |= QRect(x, y, 1, 1);
    // The null image returned here is what main tests with isNull before saving.
    if (box.isEmpty()) {
        std::fprintf(stderr, "emoji U+%X did not render\n", unsigned(codepoint));
        return {};
    }
    // Second pass: the pixels that counted for the box get the flat colour at full opacity,
    // because rgb() carries alpha 255. The edge is hard at this stage; the smooth scaling below
    // softens it.
    QImage shape(glyph.size(), QImage::Format_ARGB32);
    shape.fill(Qt::transparent);
    for (int y = 0; y < glyph.height(); ++y)
        for (int x = 0; x < glyph.width(); ++x)
            if (qAlpha(glyph.pixel(x, y)) > 24) shape.setPixel(x, y, colour.rgb());
    // Crops to the glyph and fits it into the square less a one-pixel margin, keeping its
    // proportions. For size 33, a box of 124 x 60 becomes 31 x 15 and is drawn at (1, 9), centred
    // in both directions.
    shape = shape.copy(box).scaled(size - 2, size - 2, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage out(size, size, QImage::Format_RGB32);
    out.fill(kKeyGround);
    QPainter p(&out);
    p.drawImage((size - shape.width()) / 2, (size - shape.height()) / 2, shape);
    return out;
}

// Draws a 70 x 69 key: border, ground, a light line along the top edge, then the optional symbol.
// An empty function is allowed and gives the blank key. The symbol receives the body rectangle,
// not the whole image.
QImage keyFace(const std::function<void(QPainter&, const QRectF&)>& symbol) {
    QImage face(70, 69, QImage::Format_RGB32);
    face.fill(Qt::white);
    QPainter p(&face);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset leaves room for the 1.5 wide border: its outer edge reaches 69.25 of 70
    // across and 68.25 of 69 down.
    const QRectF body(1.5, 1.5, 67, 66);
    p.setPen(QPen(QColor(120, 116, 176), 1.5));
    p.setBrush(kKeyGround);
    p.drawRoundedRect(body, 6, 6);
    p.setPen(QPen(QColor(222, 220, 244), 1.5));
    p.drawLine(QPointF(6, 3.5), QPointF(64, 3.5));
    if (symbol) symbol(p, body);
    return face;
}

// One round button frame: a disc with a glyph, in the look of the frame index.
void drawDisc(QPainter& p, const QRectF& r, int frame,
              const std::function<void(QPainter&, const QRectF&, QColor)>& glyph) {
    // Frames are 0 plain, 1 focused, 2 disabled, 3 hovered, 4 hovered and focused.
    // RoundButton::frameIndex picks by the same numbers, so the two must change together.
    const bool disabled = frame == 2, hovered = frame == 3 || frame == 4, focused = frame == 1 || frame == 4;
    QColor top = disabled ? QColor(200, 200, 204) : hovered ? QColor(120, 160, 250) : QColor(70, 110, 220);
    QColor bottom = disabled ? QColor(160, 160, 166) : hovered ? QColor(50, 90, 210) : QColor(26, 48, 150);
    QLinearGradient gradient(r.topLeft(), r.bottomLeft());
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    // Without focus the pen is fully transparent, so no outline shows. With focus it is 2 wide,
    // and the one-pixel inset of the ellipse below keeps it inside r.
    p.setPen(QPen(focused ? QColor(20, 20, 60) : QColor(255, 255, 255, 0), focused ? 2.0 : 0));
    p.setBrush(gradient);
    p.drawEllipse(r.adjusted(1, 1, -1, -1));
    p.setPen(Qt::NoPen);
    // A translucent white ellipse over the upper part makes the gloss; it is weaker on a disabled
    // button.
    p.setBrush(QColor(255, 255, 255, disabled ? 40 : 70));
    p.drawEllipse(QRectF(r.left() + r.width() * 0.2, r.top() + r.height() * 0.08, r.width() * 0.6, r.height() * 0.35));
    // The glyph goes on last so that the gloss does not cover it, and takes its colour from the
    // frame's state.
    glyph(p, r, disabled ? QColor(236, 236, 238) : Qt::white);
}

// Lays five square frames side by side. Size 40 gives a 200 x 40 image, where frame 3 has its disc
// box at x = 121, 38 wide. RoundButton takes the image height as the frame width and (height - 2)
// / 2 as the radius, here 19, so the frames must stay square with this one-pixel margin.
QImage strip(int size, const std::function<void(QPainter&, const QRectF&, QColor)>& glyph) {
    QImage image(size * 5, size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    for (int frame = 0; frame < 5; ++frame) drawDisc(p, QRectF(frame * size + 1, 1, size - 2, size - 2), frame, glyph);
    return image;
}

// A shaft through the centre plus a two-armed head at the end it points to. Sizes are fractions of
// the box width: on a 38 wide disc s is 9.12, so the shaft is about 18 long.
QPainterPath arrow(const QRectF& r, bool right) {
    const double cx = r.center().x(), cy = r.center().y(), s = r.width() * 0.24;
    QPainterPath path;
    path.moveTo(cx - s, cy);
    path.lineTo(cx + s, cy);
    path.moveTo(cx + (right ? s : -s) * 0.1 + (right ? 0 : 0), cy);
    if (right) {
        path.moveTo(cx + s * 0.1, cy - s * 0.8);
        path.lineTo(cx + s, cy);
        path.lineTo(cx + s * 0.1, cy + s * 0.8);
    } else {
        path.moveTo(cx - s * 0.1, cy - s * 0.8);
        path.lineTo(cx - s, cy);
        path.lineTo(cx - s * 0.1, cy + s * 0.8);
    }
    return path;
}

void stroke(QPainter& p, const QPainterPath& path, QColor c, double width) {
    p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Needed because drawDisc leaves its gloss brush set, and drawPath would fill even open paths
    // such as the tick.
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

// Points are fractions of the box, so the same tick serves the 67 x 66 key body and the 38 pixel
// disc; only the stroke width differs between callers.
QPainterPath tick(const QRectF& r) {
    QPainterPath path;
    path.moveTo(r.left() + r.width() * 0.27, r.top() + r.height() * 0.52);
    path.lineTo(r.left() + r.width() * 0.44, r.top() + r.height() * 0.69);
    path.lineTo(r.left() + r.width() * 0.74, r.top() + r.height() * 0.33);
    return path;
}

QPainterPath cross(const QRectF& r, double k) {
    QPainterPath path;
    const QPointF c = r.center();
    const double s = r.width() * k;
    path.moveTo(c + QPointF(-s, -s));
    path.lineTo(c + QPointF(s, s));
    path.moveTo(c + QPointF(s, -s));
    path.lineTo(c + QPointF(-s, s));
    return path;
}

QPainterPath house(const QRectF& r) {
    const QPointF c = r.center();
    const double s = r.width() * 0.24;
    QPainterPath path;
    path.moveTo(c + QPointF(-s * 1.15, -s * 0.05));
    path.lineTo(c + QPointF(0, -s * 1.1));
    path.lineTo(c + QPointF(s * 1.15, -s * 0.05));
    path.moveTo(c + QPointF(-s * 0.75, -s * 0.3));
    path.lineTo(c + QPointF(-s * 0.75, s * 0.9));
    path.lineTo(c + QPointF(s * 0.75, s * 0.9));
    path.lineTo(c + QPointF(s * 0.75, -s * 0.3));
    return path;
}

QPainterPath plus(const QRectF& r) {
    const QPointF c = r.center();
    const double s = r.width() * 0.22;
    QPainterPath path;
    path.moveTo(c + QPointF(-s, 0));
    path.lineTo(c + QPointF(s, 0));
    path.moveTo(c + QPointF(0, -s));
    path.lineTo(c + QPointF(0, s));
    return path;
}

// The lens sits 5% up and left of the centre to balance the handle, which runs down and right.
QPainterPath magnifier(const QRectF& r) {
    const QPointF c = r.center() + QPointF(-r.width() * 0.05, -r.height() * 0.05);
    const double s = r.width() * 0.15;
    QPainterPath path;
    path.addEllipse(c, s, s);
    // The rim at 45 degrees is at 0.707 s, so 0.72 starts the handle right on it, without a line
    // crossing the lens.
    path.moveTo(c + QPointF(s * 0.72, s * 0.72));
    path.lineTo(c + QPointF(s * 1.9, s * 1.9));
    return path;
}

QPainterPath listLines(const QRectF& r) {
    const QPointF c = r.center();
    const double s = r.width() * 0.2;
    QPainterPath path;
    // Three rows, 0.7 s apart and centred on the middle one, each a short dash as a bullet
    // followed by a longer line.
    for (int i = -1; i <= 1; ++i) {
        path.moveTo(c + QPointF(-s, i * s * 0.7));
        path.lineTo(c + QPointF(-s * 0.8, i * s * 0.7));
        path.moveTo(c + QPointF(-s * 0.4, i * s * 0.7));
        path.lineTo(c + QPointF(s, i * s * 0.7));
    }
    return path;
}

// A ring with eight separate teeth, one every 45 degrees. The teeth start at 1.45 times the ring's
// radius, so they do not touch it: on a 62 wide disc the ring has radius 6.2 and the teeth run
// from about 9 to 12.4.
QPainterPath gear(const QRectF& r) {
    const QPointF c = r.center();
    const double inner = r.width() * 0.1, outer = r.width() * 0.2;
    QPainterPath path;
    path.addEllipse(c, inner, inner);
    for (int i = 0; i < 8; ++i) {
        const double a = i * 3.14159265358979 / 4;
        path.moveTo(c + QPointF(std::cos(a) * inner * 1.45, std::sin(a) * inner * 1.45));
        path.lineTo(c + QPointF(std::cos(a) * outer, std::sin(a) * outer));
    }
    return path;
}

// Three quarters of a circle with an arrow head: clockwise for refresh, the other way for reset.
QPainterPath circularArrow(const QRectF& r, bool clockwise) {
    const QPointF c = r.center();
    const double s = r.width() * 0.2;
    const QRectF box(c.x() - s, c.y() - s, 2 * s, 2 * s);
    QPainterPath path;
    // Qt measures angles counter-clockwise from three o'clock, so 90 is the top and a negative
    // sweep runs clockwise. Clockwise ends at 90 - 270 = -180, the left side; the other way ends
    // at 90 + 270 = 360, the right side.
    const double start = clockwise ? 90 : 90, sweep = clockwise ? -270 : 270;
    // Moves to the start of the arc first; otherwise arcTo would join it to the path's origin with
    // a straight line.
    path.arcMoveTo(box, start);
    path.arcTo(box, start, sweep);
    const QPointF end = path.currentPosition();
    const double d = s * 0.55;
    path.moveTo(end + QPointF(clockwise ? -d : d, -d));
    path.lineTo(end);
    path.lineTo(end + QPointF(clockwise ? -d : d, d));
    return path;
}

// Draws the application icon on a transparent square, with measures as fractions of the size. The
// shackle's pen has a floor of 1.5, which takes effect at 16 pixels, where 0.09 of the size would
// be 1.44.
QImage icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(kKeyGround);
    p.drawRoundedRect(QRectF(s * 0.02, s * 0.02, s * 0.96, s * 0.96), s * 0.18, s * 0.18);
    // A padlock in the product's dark blue.
    p.setPen(QPen(kObjectBlue, std::max(1.5, s * 0.09)));
    p.setBrush(Qt::NoBrush);
    // drawArc counts in sixteenths of a degree, so this is the upper half of the ellipse. Its ends
    // lie at 0.14 + 0.21 = 0.35 of the size, where the two straight legs begin; the legs reach
    // 0.45, just under the top of the body at 0.44.
    p.drawArc(QRectF(s * 0.3, s * 0.14, s * 0.4, s * 0.42), 0, 180 * 16);
    p.drawLine(QPointF(s * 0.3, s * 0.35), QPointF(s * 0.3, s * 0.45));
    p.drawLine(QPointF(s * 0.7, s * 0.35), QPointF(s * 0.7, s * 0.45));
    p.setPen(Qt::NoPen);
    p.setBrush(kObjectBlue);
    p.drawRoundedRect(QRectF(s * 0.2, s * 0.44, s * 0.6, s * 0.44), s * 0.06, s * 0.06);
    p.setBrush(kAnimalBlue.lighter(170));
    // Three dots at 32 pixels and up, where each is at least 3.2 wide. At 16 they would shrink to
    // 1.6, so a single larger dot of about 2.6 takes their place.
    if (size >= 32) {
        for (int i = 0; i < 3; ++i) p.drawEllipse(QRectF(s * (0.3 + i * 0.14), s * 0.6, s * 0.1, s * 0.1));
    } else {
        p.drawEllipse(QRectF(s * 0.42, s * 0.56, s * 0.16, s * 0.16));
    }
    return image;
}

// A step of the create wizard's strip: a numbered tab, 72 x 25, on magenta (the transparent colour).
QImage stepPicture(int number, const QString& word, bool current) {
    QImage image(72, 25, QImage::Format_RGB32);
    image.fill(QColor(255, 0, 255));
    QPainter p(&image);
    // No smoothing at the edge: a blend with magenta would show as a pink fringe.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(current ? kObjectBlue : QColor(120, 116, 176));
    p.setBrush(current ? kObjectBlue : kKeyGround);
    // The one-pixel outline adds a pixel to the right and bottom, so 71 x 24 fills the 72 x 25
    // picture, and magenta is left only outside the rounded corners.
    p.drawRoundedRect(QRect(0, 0, 71, 24), 6, 6);
    // Text may be smoothed, since it lies on the tab and blends with the tab's colour rather than
    // with magenta.
    p.setRenderHint(QPainter::TextAntialiasing, true);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    font.setBold(true);
    p.setFont(font);
    p.setPen(current ? Qt::white : kObjectBlue);
    p.drawText(QRect(0, 0, 72, 25), Qt::AlignCenter, QString::number(number) + QStringLiteral(" ") + word);
    return image;
}

// The pictures beside the storage types, 48 x 48 on white.
QImage typePicture(const std::function<void(QPainter&)>& draw) {
    QImage image(48, 48, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    return image;
}

// The plug is drawn first and ends at y = 14, one below the top of the body, so the body covers
// the joint. The pen and brush stay changed for whatever the caller draws next.
void usbStick(QPainter& p, const QColor& body) {
    p.setPen(QPen(kObjectBlue, 1.5));
    p.setBrush(QColor(200, 200, 210));
    p.drawRect(QRectF(18, 4, 12, 10));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(12, 13, 24, 31), 4, 4);
}

}  // namespace

// Returns 2 for wrong usage, 1 if the font cannot be loaded or a picture fails, and 0 on success.
// The pictures are chained through ok: after the first failure no later one is saved.
int main(int argc, char** argv) {
    // Must exist before fonts are loaded or text is drawn. It also takes Qt's own options, such as
    // -platform offscreen, out of argc, which is why the arguments are counted afterwards.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    // addApplicationFont returns -1 on failure. The family name is then read back from the loaded
    // file, so it need not be spelled out here.
    const int fontId = QFontDatabase::addApplicationFont(QString::fromLatin1(kEmojiFont));
    if (fontId < 0 || QFontDatabase::applicationFontFamilies(fontId).isEmpty()) {
        std::fprintf(stderr, "cannot load %s\n", kEmojiFont);
        return 1;
    }
    const QString emoji = QFontDatabase::applicationFontFamilies(fontId).first();
    // fish, bat, bird, human figure, rhinoceros, horse, elephant, crab, camel, lizard
    const char32_t animals[10] = {0x1F41F, 0x1F987, 0x1F426, 0x1F9CD, 0x1F98F,
                                  0x1F40E, 0x1F418, 0x1F980, 0x1F42B, 0x1F98E};
    // guitar, teapot, wine glass, telephone, key, bottle, house, umbrella, boot, candle
    const char32_t objects[10] = {0x1F3B8, 0x1FAD6, 0x1F377, 0x1F4DE, 0x1F511,
                                  0x1F37E, 0x1F3E0, 0x2602,  0x1F462, 0x1F56F};
    // The animal sits in the key's bottom-right corner and the object in its top-left one; at 33
    // pixels they never overlap on the 70 by 69 face.
    const int kPicture = 33;
    bool ok = true;
    for (int i = 0; i < 10; ++i) {
        const QImage a = silhouette(emoji, animals[i], kAnimalBlue, kPicture);
        const QImage o = silhouette(emoji, objects[i], kObjectBlue, kPicture);
        // Animals become 107 to 116 and objects 118 to 127, in table order; the number between
        // them, 117, is the blank key saved below.
        ok = ok && !a.isNull() && !o.isNull() && save(a, out, QString::number(107 + i)) &&
             save(o, out, QString::number(118 + i));
    }
    ok = ok && save(keyFace({}), out, "117");
    ok = ok &&
         save(keyFace([](QPainter& p, const QRectF& r) { stroke(p, tick(r), QColor(24, 150, 40), 7); }), out, "106");
    ok = ok && save(keyFace([](QPainter& p, const QRectF& r) { stroke(p, cross(r, 0.2), QColor(206, 24, 24), 7); }),
                    out, "128");

    const int kStrip = 40;
    // Adapts a function that builds a path to the callback strip expects, adding the pen width. It
    // captures by value because the returned lambda outlives these parameters.
    auto glyphPath = [](std::function<QPainterPath(const QRectF&)> make, double width) {
        return [make, width](QPainter& p, const QRectF& r, QColor c) { stroke(p, make(r), c, width); };
    };
    ok = ok && save(strip(kStrip, glyphPath([](const QRectF& r) { return arrow(r, true); }, 3.2)), out, "218");
    ok = ok && save(strip(kStrip, glyphPath([](const QRectF& r) { return arrow(r, false); }, 3.2)), out, "219");
    ok = ok && save(strip(kStrip, glyphPath([](const QRectF& r) { return cross(r, 0.17); }, 3.2)), out, "220");
    ok = ok && save(strip(kStrip, glyphPath(house, 2.6)), out, "230");
    // LinkMessageDialog loads this strip as bitmap 188 for its OK button.
    ok = ok && save(strip(kStrip, glyphPath(tick, 3.4)), out, "188");
    ok = ok && save(strip(kStrip, glyphPath(
                                      [](const QRectF& r) {
                                          // Down into the tray: an arrow over a bar.
                                          const QPointF c = r.center();
                                          // On the 38 wide disc s is 7.6: the arrow's tip lies
                                          // about 4.6 below the centre and the bar about 8.7,
                                          // which leaves a gap between them.
                                          const double s = r.width() * 0.2;
                                          QPainterPath path;
                                          path.moveTo(c + QPointF(0, -s * 1.1));
                                          path.lineTo(c + QPointF(0, s * 0.5));
                                          path.moveTo(c + QPointF(-s * 0.7, -s * 0.1));
                                          path.lineTo(c + QPointF(0, s * 0.6));
                                          path.lineTo(c + QPointF(s * 0.7, -s * 0.1));
                                          path.moveTo(c + QPointF(-s * 1.1, s * 1.15));
                                          path.lineTo(c + QPointF(s * 1.1, s * 1.15));
                                          return path;
                                      },
                                      3.0)),
                    out, "229");
    ok = ok && save(strip(kStrip,
                          [](QPainter& p, const QRectF& r, QColor c) {
                              QFont font(QStringLiteral("Liberation Sans"));
                              // Pixel sizes are whole numbers: 38 * 0.62 = 23.56 is cut to 23.
                              font.setPixelSize(int(r.height() * 0.62));
                              font.setBold(true);
                              p.setFont(font);
                              p.setPen(c);
                              p.drawText(r, Qt::AlignCenter, QStringLiteral("?"));
                          }),
                    out, "232");
    // The main window's tasks (a larger strip) and the manager's and options page's buttons.
    const int kTaskStrip = 64;
    // These discs are 62 wide, so most of the pens are thicker than on the 40 pixel strips to keep
    // a similar weight.
    ok = ok && save(strip(kTaskStrip, glyphPath(plus, 4.2)), out, "210");
    ok = ok && save(strip(kTaskStrip, glyphPath(magnifier, 4.2)), out, "211");
    ok = ok && save(strip(kTaskStrip, glyphPath(listLines, 4.2)), out, "212");
    ok = ok && save(strip(kTaskStrip, glyphPath(gear, 3.6)), out, "236");
    ok = ok && save(strip(kTaskStrip,
                          [](QPainter& p, const QRectF& r, QColor c) {
                              QFont font(QStringLiteral("Liberation Serif"));
                              font.setPixelSize(int(r.height() * 0.6));
                              font.setBold(true);
                              font.setItalic(true);
                              p.setFont(font);
                              p.setPen(c);
                              p.drawText(r, Qt::AlignCenter, QStringLiteral("i"));
                          }),
                    out, "214");
    ok = ok && save(strip(kStrip, glyphPath([](const QRectF& r) { return cross(r, 0.17); }, 3.2)), out, "233");
    ok = ok && save(strip(kStrip, glyphPath([](const QRectF& r) { return circularArrow(r, true); }, 3.0)), out, "234");
    ok = ok && save(strip(kStrip, glyphPath(tick, 3.4)), out, "215");
    ok = ok && save(strip(kStrip, glyphPath([](const QRectF& r) { return circularArrow(r, false); }, 3.0)), out, "216");

    // The create wizard's steps, current and not, in the pairs of their bitmap ids.
    const struct {
        int current, other;
        const char* word;
    } steps[6] = {{175, 176, "Name"}, {177, 178, "Place"}, {179, 180, "Size"},
                  {187, 185, "PIN"},  {181, 182, "Check"}, {183, 184, "Create"}};
    // The position in the table gives the printed number and the row gives the file names: i = 3
    // draws "4 PIN" and saves it as 187 when current and 185 when not. The ids follow no formula,
    // so they are listed.
    for (int i = 0; i < 6; ++i) {
        ok = ok &&
             save(stepPicture(i + 1, QString::fromLatin1(steps[i].word), true), out, QString::number(steps[i].current));
        ok = ok &&
             save(stepPicture(i + 1, QString::fromLatin1(steps[i].word), false), out, QString::number(steps[i].other));
    }
    // Storage types: an entire USB device (203), part of one (193), part of a hard disk (191), an
    // ISO image (192).
    ok = ok && save(typePicture([](QPainter& p) { usbStick(p, kAnimalBlue); }), out, "203");
    ok = ok && save(typePicture([](QPainter& p) {
                        usbStick(p, kKeyGround);
                        p.setPen(Qt::NoPen);
                        p.setBrush(kAnimalBlue);
                        // Fills the lowest 13 of the stick's 31 units of height in blue to show a
                        // part in use, where picture 203 has the whole body blue.
                        p.drawRoundedRect(QRectF(13, 30, 22, 13), 3, 3);
                    }),
                    out, "193");
    ok = ok && save(typePicture([](QPainter& p) {
                        p.setPen(QPen(kObjectBlue, 1.5));
                        p.setBrush(kKeyGround);
                        p.drawRoundedRect(QRectF(5, 12, 38, 24), 4, 4);
                        p.setBrush(kAnimalBlue);
                        // The short bar stands for the part of the disk, and the green dot drawn
                        // after it for the drive's light.
                        p.drawRect(QRectF(9, 27, 14, 5));
                        p.setBrush(QColor(60, 200, 80));
                        p.drawEllipse(QRectF(35, 28, 4, 4));
                    }),
                    out, "191");
    ok = ok && save(typePicture([](QPainter& p) {
                        p.setPen(QPen(kObjectBlue, 1.5));
                        p.setBrush(kKeyGround);
                        p.drawEllipse(QRectF(4, 4, 40, 40));
                        p.setBrush(Qt::white);
                        p.drawEllipse(QRectF(19, 19, 10, 10));
                        p.setPen(QPen(Qt::white, 2));
                        p.setBrush(Qt::NoBrush);
                        // A highlight from 30 to 90 degrees, the upper right of the disc, again in
                        // sixteenths of a degree.
                        p.drawArc(QRectF(9, 9, 30, 30), 30 * 16, 60 * 16);
                    }),
                    out, "192");
    // Round buttons: Change PIN (206) shows a keypad, Browse and Other (217) a folder.
    ok = ok && save(strip(kStrip,
                          [](QPainter& p, const QRectF& r, QColor c) {
                              p.setPen(Qt::NoPen);
                              p.setBrush(c);
                              // Cells are placed 1.2 cells apart, so three of them span 2 * 1.2 +
                              // 1 = 3.4 cells, and starting 1.7 before the centre centres the
                              // grid.
                              const double cell = r.width() * 0.12, left = r.center().x() - cell * 1.7,
                                           top = r.center().y() - cell * 1.7;
                              for (int row = 0; row < 3; ++row)
                                  for (int col = 0; col < 3; ++col)
                                      p.drawRect(QRectF(left + col * cell * 1.2, top + row * cell * 1.2, cell, cell));
                          }),
                    out, "206");
    ok = ok && save(strip(kStrip,
                          [](QPainter& p, const QRectF& r, QColor c) {
                              const QPointF o = r.center();
                              const double s = r.width() * 0.22;
                              QPainterPath folder;
                              folder.moveTo(o + QPointF(-s, -s * 0.6));
                              folder.lineTo(o + QPointF(-s * 0.3, -s * 0.6));
                              folder.lineTo(o + QPointF(-s * 0.1, -s * 0.35));
                              folder.lineTo(o + QPointF(s, -s * 0.35));
                              folder.lineTo(o + QPointF(s, s * 0.7));
                              folder.lineTo(o + QPointF(-s, s * 0.7));
                              // Closing the outline gives the last corner the same round join as
                              // the others, instead of two line ends.
                              folder.closeSubpath();
                              stroke(p, folder, c, 2.4);
                          }),
                    out, "217");
    // applicationIcon loads these same four sizes under the names icon16 to icon256, so both lists
    // must match.
    for (int size : {16, 32, 48, 256}) ok = ok && save(icon(size), out, QStringLiteral("icon%1").arg(size));

    // Printed for information; the figures do not affect the exit code.
    std::printf("contrast on the key ground: animals %.2f:1, objects %.2f:1\n", contrast(kAnimalBlue, kKeyGround),
                contrast(kObjectBlue, kKeyGround));
    return ok ? 0 : 1;
}
