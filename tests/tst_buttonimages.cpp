// The six built-in button images: document form, background shape and
// colour, caption placement, and that the three looks of one button differ
// only in their background colour.

#include "support/MessageCapture.h"
#include "support/TestEnvironment.h"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <QSvgRenderer>
#include <QVector>
#include <QXmlStreamReader>
#include <QtMath>
#include <QtTest>

namespace {

// Size in image units, equal to the viewBox, so at a given scale one unit covers exactly that many
// pixels each way.
constexpr int ImageWidth = 86;
constexpr int ImageHeight = 30;
// Corner radii in image units; cornerEllipse() scales them to pixels.
constexpr double CornerRx = 3.7;
constexpr double CornerRy = 3.6;
// qRgb() sets alpha to 255, so comparing a pixel with this matches only fully opaque white.
const QRgb White = qRgb(255, 255, 255);

QString imagePath(const QString &button, int state)
{
    // For example, restart and 1 give :/res/1/1abnormal_btn_restart1.svg. The first eight
    // characters are the folder, which the row names cut off with mid(8).
    return QStringLiteral(":/res/1/1abnormal_btn_%1%2.svg").arg(button).arg(state);
}

QRgb stateColour(int state)
{
    switch (state) {
    case 1: return qRgb(0x00, 0xAD, 0xCC);
    case 2: return qRgb(0x28, 0x99, 0xBD);
    // State 3 lands here, as would any value other than 1 and 2; the tests pass only 1 to 3.
    default: return qRgb(0x1C, 0x7B, 0x92);
    }
}

QString hexColour(QRgb rgb)
{
    // QColor::name() gives lower-case digits, so state 1 becomes #00ADCC here. Texts searched for
    // this value must be upper-cased first.
    return QColor(rgb).name().toUpper();
}

// Renders the image onto a transparent canvas, scale pixels to the unit.
QImage render(const QString &path, int scale)
{
    QSvgRenderer renderer(path);
    QImage image(ImageWidth * scale, ImageHeight * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // A document that fails to load yields an empty canvas, which the callers' colour and ink
    // checks then reject.
    if (!renderer.isValid())
        return image;
    QPainter painter(&image);
    renderer.render(&painter, QRectF(0, 0, image.width(), image.height()));
    painter.end();
    return image;
}

// Where the point lies against the top-left corner ellipse, in pixels:
// below 1 inside, above 1 outside.
double cornerEllipse(double x, double y, int scale)
{
    // Meant for points between the image corner and the ellipse's centre; past the centre the
    // value grows again. At scale 1, (1, 1) gives about 0.53 + 0.52 = 1.05, just outside, and (2,
    // 2) gives about 0.41, well inside.
    const double rx = CornerRx * scale;
    const double ry = CornerRy * scale;
    return qPow((rx - x) / rx, 2) + qPow((ry - y) / ry, 2);
}

// An opaque pixel clearly lighter than the background: caption ink with
// more than about a quarter coverage.
bool isInk(QRgb pixel, QRgb background)
{
    // Blue is not compared. On the state 1 background (0, 173, 204), red must exceed 64 and green
    // 221. Asking for full alpha leaves out the half-transparent pixels along the rounded corners.
    return qAlpha(pixel) == 255 && qRed(pixel) > qRed(background) + 0x40
           && qGreen(pixel) > qGreen(background) + 0x30;
}

struct InkBox
{
    // The starting values lie beyond any pixel, so the first ink pixel sets all four bounds. right
    // and bottom name the last ink pixel itself, so the edge in units is (right + 1) / scale. Test
    // isEmpty() before using the bounds.
    int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
    int white = 0; // pixels of pure white
    bool isEmpty() const { return right < 0; }
};

// Ink bounds, in pixels, within the columns [fromX, toX).
InkBox inkBox(const QImage &image, QRgb background, int fromX, int toX)
{
    InkBox box;
    for (int y = 0; y < image.height(); ++y) {
        // The column range is clamped to the image, so callers may pass limits beyond its sides; a
        // range with no columns gives an empty box.
        for (int x = qMax(0, fromX); x < qMin(image.width(), toX); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (!isInk(pixel, background))
                continue;
            box.left = qMin(box.left, x);
            box.right = qMax(box.right, x);
            box.top = qMin(box.top, y);
            box.bottom = qMax(box.bottom, y);
            if (pixel == White)
                ++box.white;
        }
    }
    return box;
}

} // namespace

// Qt Test calls each _data slot first and then runs the slot of the same name once per row. A
// failed check returns from the slot, ending that row only.
class tst_ButtonImages : public QObject
{
    Q_OBJECT

private slots:
    void documentForm_data();
    void documentForm();
    void background_data();
    void background();
    void caption_data();
    void caption();
    void statesDifferOnlyInBackground_data();
    void statesDifferOnlyInBackground();

private:
    void addAllImages();
};

void tst_ButtonImages::addAllImages()
{
    // Column names and types must match the QFETCH lines of the test that uses them.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QRgb>("colour");
    const QStringList buttons{QStringLiteral("restart"), QStringLiteral("drop_out")};
    for (const QString &button : buttons) {
        for (int state = 1; state <= 3; ++state) {
            const QString path = imagePath(button, state);
            // Two buttons with three states give six rows, named like 1abnormal_btn_restart1.svg.
            QTest::newRow(qPrintable(path.mid(8))) << path << stateColour(state);
        }
    }
}

void tst_ButtonImages::documentForm_data()
{
    addAllImages();
}

void tst_ButtonImages::documentForm()
{
    QFETCH(QString, path);
    QFETCH(QRgb, colour);

    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    const QByteArray bytes = file.readAll();
    // Checks the raw bytes because the declaration must come first: a byte-order mark or blank
    // line before it fails here.
    QVERIFY(bytes.startsWith("<?xml "));

    QXmlStreamReader xml(bytes);
    // Version and encoding come from the XML declaration, which the reader has parsed once it
    // reports StartDocument.
    QCOMPARE(xml.readNext(), QXmlStreamReader::StartDocument);
    QCOMPARE(xml.documentVersion().toString(), QStringLiteral("1.0"));
    QCOMPARE(xml.documentEncoding().toString().toUpper(), QStringLiteral("UTF-8"));

    QVERIFY(xml.readNextStartElement());
    QCOMPARE(xml.name().toString(), QStringLiteral("svg"));
    QCOMPARE(xml.namespaceUri().toString(), QStringLiteral("http://www.w3.org/2000/svg"));
    const QXmlStreamAttributes root = xml.attributes();
    QCOMPARE(root.value(QLatin1String("version")).toString(), QStringLiteral("1.1"));
    QCOMPARE(root.value(QLatin1String("viewBox")).toString(), QStringLiteral("0 0 86 30"));
    // Without a width and height, the default size checked at the end has to come from the
    // viewBox.
    QVERIFY(!root.hasAttribute(QLatin1String("width")));
    QVERIFY(!root.hasAttribute(QLatin1String("height")));

    // Text would draw differently with the fonts installed, and gradients, patterns or filters
    // would break the exact colour comparisons in the pixel tests.
    const QStringList forbiddenElements{
        QStringLiteral("text"), QStringLiteral("tspan"), QStringLiteral("textPath"),
        QStringLiteral("image"), QStringLiteral("linearGradient"),
        QStringLiteral("radialGradient"), QStringLiteral("pattern"), QStringLiteral("mask"),
        QStringLiteral("filter"), QStringLiteral("foreignObject")};
    QString styleSheet;
    int styles = 0;
    int paths = 0;
    // The root's start tag has already been consumed, so this loop sees only the elements inside
    // it, at any depth.
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const QString name = xml.name().toString();
        QVERIFY2(!forbiddenElements.contains(name), qPrintable(name));
        const QXmlStreamAttributes attributes = xml.attributes();
        for (const QXmlStreamAttribute &attribute : attributes) {
            const QString attributeName = attribute.name().toString();
            // Paint goes through the style sheet only.
            QVERIFY2(!attributeName.contains(QLatin1String("stroke"))
                         && !attributeName.contains(QLatin1String("opacity"))
                         && !attributeName.contains(QLatin1String("fill"))
                         && attributeName != QLatin1String("style"),
                     qPrintable(name + QLatin1Char(' ') + attributeName));
        }
        if (name == QLatin1String("style")) {
            ++styles;
            // readElementText() reads on to the closing style tag, and the next readNext()
            // continues after it.
            styleSheet += xml.readElementText();
        } else if (name == QLatin1String("path")) {
            ++paths;
            // Paint attributes are refused above, so a path without a class would have no such
            // link to its fill and could fall back to SVG's default black.
            QVERIFY(!attributes.value(QLatin1String("class")).isEmpty());
        }
    }
    // atEnd() is also true after a parse error, so without this check a truncated document could
    // pass as fully read.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(styles, 1);
    // A path has one fill, so the coloured background and the white caption need at least one path
    // each.
    QVERIFY(paths >= 2);

    // Upper-casing makes the search ignore letter case. White must still be written with six
    // digits, as #FFF does not contain #FFFFFF.
    const QString sheet = styleSheet.toUpper();
    for (const char *word : {"STROKE", "OPACITY", "GRADIENT", "URL("})
        QVERIFY2(!sheet.contains(QLatin1String(word)), word);
    QVERIFY2(sheet.contains(hexColour(colour)), qPrintable(styleSheet));
    QVERIFY2(sheet.contains(QLatin1String("#FFFFFF")), qPrintable(styleSheet));

    // Qt's renderer takes the document as it stands.
    MessageCapture capture;
    // The renderer is created while the capture exists, so warnings raised during loading count as
    // well.
    QSvgRenderer renderer(path);
    QVERIFY(renderer.isValid());
    QCOMPARE(capture.lines(QtWarningMsg) + capture.lines(QtCriticalMsg), QStringList());
    QCOMPARE(renderer.viewBoxF(), QRectF(0, 0, ImageWidth, ImageHeight));
    QCOMPARE(renderer.defaultSize(), QSize(ImageWidth, ImageHeight));
}

void tst_ButtonImages::background_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QRgb>("colour");
    QTest::addColumn<int>("scale");
    const QStringList buttons{QStringLiteral("restart"), QStringLiteral("drop_out")};
    for (const QString &button : buttons) {
        for (int state = 1; state <= 3; ++state) {
            for (int scale : {1, 10}) {
                // Twelve rows: each of the six images at its own size and at ten times that, where
                // the corner's curve can be followed more closely.
                const QString path = imagePath(button, state);
                QTest::addRow("%s x%d", qPrintable(path.mid(8)), scale)
                    << path << stateColour(state) << scale;
            }
        }
    }
}

void tst_ButtonImages::background()
{
    QFETCH(QString, path);
    QFETCH(QRgb, colour);
    QFETCH(int, scale);

    const QImage image = render(path, scale);
    const int w = image.width();
    const int h = image.height();

    // Along each corner's diagonal: the last pixel wholly outside the corner
    // ellipse must be empty, the first wholly inside it must be filled.
    int outside = 0;
    // Pixel n spans n to n + 1, so it is wholly outside when its inner corner, n + 1, is. The loop
    // tests outside + 2, the inner corner of the next pixel, before moving on to it. At scale 10,
    // (10, 10) gives 1.05 and (11, 11) gives 0.98, so it stops at 9.
    while (cornerEllipse(outside + 2, outside + 2, scale) > 1.01)
        ++outside;
    int inside = outside + 1;
    // A pixel is wholly inside when its outer corner is, so the index itself is tested: 11 at
    // scale 10. Pixel 10, which the curve crosses, is blended and left out of both lists.
    while (cornerEllipse(inside, inside, scale) > 0.99)
        ++inside;
    // The loop above never tests pixel 0, so this confirms that the chosen pixel really lies
    // outside.
    QVERIFY(cornerEllipse(outside + 1, outside + 1, scale) > 1.01);

    // The ellipse is worked out for the top-left corner only; w - 1 - x and h - 1 - y mirror its
    // pixels to the other three.
    const QVector<QPoint> outsidePixels{{outside, outside}, {w - 1 - outside, outside},
                                        {outside, h - 1 - outside},
                                        {w - 1 - outside, h - 1 - outside}};
    for (const QPoint &p : outsidePixels)
        QVERIFY2(qAlpha(image.pixel(p)) == 0,
                 qPrintable(QStringLiteral("(%1,%2) is not empty").arg(p.x()).arg(p.y())));

    // The side points lie 5 units in, clear of the widest caption, which runs from 11.8 to 74.2.
    // The lowest is row 28 at scale 1 and row 284 at scale 10, below the caption's bottom at about
    // 22.
    const QVector<QPoint> filledPixels{
        {inside, inside}, {w - 1 - inside, inside}, {inside, h - 1 - inside},
        {w - 1 - inside, h - 1 - inside},
        // the middle of each edge
        {w / 2, 0}, {w / 2, h - 1}, {0, h / 2}, {w - 1, h / 2},
        // plain background left and right of the caption, and below it
        {5 * scale, h / 2}, {w - 1 - 5 * scale, h / 2}, {w / 2, h - 1 - 3 * scale / 2}};
    // The match is exact and includes alpha, so at the edge midpoints it also shows that the
    // background fills the outermost pixels completely.
    for (const QPoint &p : filledPixels)
        QVERIFY2(image.pixel(p) == colour,
                 qPrintable(QStringLiteral("(%1,%2) is %3, not %4")
                                .arg(p.x()).arg(p.y())
                                .arg(QColor(image.pixel(p)).name(QColor::HexArgb),
                                     hexColour(colour))));
}

void tst_ButtonImages::caption_data()
{
    // Expected ink, in image units: where each glyph starts and, when given,
    // ends (NaN where not), and the vertical span of the whole caption.
    QTest::addColumn<QString>("button");
    // starts and ends need one entry per glyph, and the last end must be a number, since caption()
    // takes it as the right edge of the whole caption.
    QTest::addColumn<QVector<double>>("starts");
    QTest::addColumn<QVector<double>>("ends");
    QTest::addColumn<double>("top");
    QTest::addColumn<double>("bottom");

    const double open = qQNaN();
    // Four glyphs, of which only the last has a checked end; the three open ends are skipped glyph
    // by glyph.
    QTest::newRow("restart") << QStringLiteral("restart")
                             << QVector<double>{11.8, 28.0, 44.2, 60.6}
                             << QVector<double>{open, open, open, 74.2} << 7.9 << 22.1;
    QTest::newRow("drop_out") << QStringLiteral("drop_out") << QVector<double>{25.3, 48.8}
                              << QVector<double>{39.5, 60.7} << 8.2 << 21.8;
}

void tst_ButtonImages::caption()
{
    QFETCH(QString, button);
    QFETCH(QVector<double>, starts);
    QFETCH(QVector<double>, ends);
    QFETCH(double, top);
    QFETCH(double, bottom);

    const int scale = 10;
    // At scale 10 a pixel is 0.1 unit, so an edge may be one pixel off but not two: a start of
    // 11.8 accepts columns 117 to 119.
    const double tolerance = 0.15;

    // The states share one row, so a failure in one state leaves the later ones unchecked for that
    // button.
    for (int state = 1; state <= 3; ++state) {
        const QString path = imagePath(button, state);
        const QImage image = render(path, scale);
        const QRgb background = stateColour(state);

        // No ink anywhere outside the caption's box.
        const InkBox all = inkBox(image, background, 0, image.width());
        QVERIFY2(!all.isEmpty(), qPrintable(path));
        const double right = ends.constLast();
        QVERIFY2(qAbs(all.left / double(scale) - starts.constFirst()) <= tolerance,
                 qPrintable(QStringLiteral("%1: ink starts at %2").arg(path).arg(all.left)));
        // right is the last ink column, so one is added to get the edge: an end of 74.2 expects
        // column 741.
        QVERIFY2(qAbs((all.right + 1) / double(scale) - right) <= tolerance,
                 qPrintable(QStringLiteral("%1: ink ends at %2").arg(path).arg(all.right)));
        QVERIFY2(qAbs(all.top / double(scale) - top) <= tolerance,
                 qPrintable(QStringLiteral("%1: ink top at %2").arg(path).arg(all.top)));
        QVERIFY2(qAbs((all.bottom + 1) / double(scale) - bottom) <= tolerance,
                 qPrintable(QStringLiteral("%1: ink bottom at %2").arg(path).arg(all.bottom)));

        // Each glyph, looked for from just before its start to just before
        // the next one, starts (and ends, where given) in its place and is
        // solid white in its body.
        for (int i = 0; i < starts.size(); ++i) {
            // Windows begin one unit before each start and meet without overlapping. For restart,
            // glyph 1 is sought in columns 108 to 269 and glyph 2 in 270 to 431. qRound() keeps a
            // product just under a whole number from losing a column.
            const int from = qRound((starts.at(i) - 1.0) * scale);
            const int to = i + 1 < starts.size() ? qRound((starts.at(i + 1) - 1.0) * scale)
                                                 : image.width();
            // At this scale the checks below ask for more than 1000 pure white pixels, or 10
            // square units, and for a height of over 120 pixels.
            const InkBox glyph = inkBox(image, background, from, to);
            const QString where = QStringLiteral("%1 glyph %2").arg(path).arg(i + 1);
            QVERIFY2(!glyph.isEmpty(), qPrintable(where));
            QVERIFY2(qAbs(glyph.left / double(scale) - starts.at(i)) <= tolerance,
                     qPrintable(where + QStringLiteral(" starts at %1").arg(glyph.left)));
            // NaN differs from every number, itself included, so an open end has to be recognised
            // with qIsNaN() and not by comparison.
            if (!qIsNaN(ends.at(i))) {
                QVERIFY2(qAbs((glyph.right + 1) / double(scale) - ends.at(i)) <= tolerance,
                         qPrintable(where + QStringLiteral(" ends at %1").arg(glyph.right)));
            }
            // Strokes about a unit thick leave a solid core in every glyph.
            QVERIFY2(glyph.white > 10 * scale * scale,
                     qPrintable(where + QStringLiteral(": %1 white pixels").arg(glyph.white)));
            // Glyphs stand on the caption's full height, give or take their shape.
            QVERIFY2(glyph.bottom - glyph.top > 12 * scale, qPrintable(where));
        }
    }
}

void tst_ButtonImages::statesDifferOnlyInBackground_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("restart") << QStringLiteral("restart");
    QTest::newRow("drop_out") << QStringLiteral("drop_out");
}

void tst_ButtonImages::statesDifferOnlyInBackground()
{
    QFETCH(QString, button);

    const QByteArray normal = TestEnvironment::readFile(imagePath(button, 1));
    // readFile() returns nothing for a file it cannot read, so a missing image is reported here
    // and not as a difference.
    QVERIFY(!normal.isEmpty());
    // mid(1) drops the # sign, leaving 00ADCC for state 1.
    const QByteArray normalHex = hexColour(stateColour(1)).toLatin1().mid(1);
    const QImage normalImage = render(imagePath(button, 1), 10);

    for (int state = 2; state <= 3; ++state) {
        const QString path = imagePath(button, state);
        const QByteArray hex = hexColour(stateColour(state)).toLatin1().mid(1);

        // The same document, byte for byte, but for the colour.
        QByteArray other = TestEnvironment::readFile(path);
        // The state's colour must occur exactly once, so the replacement below changes a single
        // place. Both sides are upper-cased, so letter case in the files does not matter.
        // toUpper() returns a new array, and other itself stays as read.
        QCOMPARE(other.toUpper().count(hex), 1);
        QCOMPARE(other.toUpper().replace(hex, normalHex), normal.toUpper());

        // The same picture wherever it is not background.
        const QImage image = render(path, 10);
        int differing = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // Each pixel is compared by alpha, by being pure white and by being its own
                // state's exact background. Blended edge pixels are neither white nor background,
                // and their colours rightly vary with the state, so for them only alpha has to
                // agree.
                const QRgb a = normalImage.pixel(x, y);
                const QRgb b = image.pixel(x, y);
                if (qAlpha(a) != qAlpha(b) || (a == White) != (b == White)
                    || (a == stateColour(1)) != (b == stateColour(state)))
                    ++differing;
            }
        }
        QVERIFY2(differing == 0, qPrintable(QStringLiteral("%1: %2 pixels differ in shape")
                                                .arg(path).arg(differing)));
    }
}

// Supplies main() and creates the application object before the tests run. The moc file is
// included below it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(tst_ButtonImages)

#include "tst_buttonimages.moc"
