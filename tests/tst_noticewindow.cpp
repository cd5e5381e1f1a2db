/*
 * Checks the notice window in each of its size classes: which class a screen width selects, the
 * exact layout and style, dragging by mouse, what the two buttons do and what they draw. Every
 * window comes from NoticeWindowFactory::create() with a width; tests that start from a class name
 * get that width from widthFor(). Slots ending in _data supply the rows, and addClassRows() is
 * shared by the two tests that cover all size classes. Most drag tests send events straight to a
 * window that is not shown, while the button tests show it and wait for exposure before they click
 * or grab.
 */
#include "support/TestEnvironment.h"
#include "ui/NoticeWindow.h"
#include "ui/NoticeWindowFactory.h"

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <climits>
#include <memory>

// The expected layout of one size class. addClassRows() fills it by position, so the order of the
// fields must match the rows there. The rectangles are relative to the "Bg" frame, the parent of
// both buttons and the label.
struct Geometry
{
    QSize window;
    QRect relaunch;
    QRect quit;
    QRect label;
    int messagePx;
};
// Lets a Geometry travel through QVariant, which addColumn() and QFETCH rely on. It has to stand
// at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Geometry)

namespace {

// Compared with the button's style sheet as a whole string in windowClass(), so tabs, line breaks
// and blank lines count as much as the image paths.
const char *const restartStyle =
    "QPushButton{\n\tborder:0px solid gray;\n\timage: url(:/res/1/1abnormal_btn_restart1.svg);\n}\n\n"
    "QPushButton::hover\n{\n\timage: url(:/res/1/1abnormal_btn_restart2.svg);\n}\n\n"
    "QPushButton::pressed\n{\n\timage: url(:/res/1/1abnormal_btn_restart3.svg);\n}";
const char *const quitStyle =
    "QPushButton{\n\tborder:0px solid gray;\n\timage: url(:/res/1/1abnormal_btn_drop_out1.svg);\n}\n\n"
    "QPushButton::hover\n{\n\timage: url(:/res/1/1abnormal_btn_drop_out2.svg);\n}\n\n"
    "QPushButton::pressed\n{\n\timage: url(:/res/1/1abnormal_btn_drop_out3.svg);\n}";

// One representative width per size class.
int widthFor(const QByteArray &className)
{
    // Each width lies inside the range that widthSelectsClass() checks: 3840 is past 3000, 1920
    // starts its class, and 1680 falls between 1600 and 1919.
    if (className == "MainWindow4096")
        return 3840;
    if (className == "MainWindow1920")
        return 1920;
    if (className == "MainWindow1600")
        return 1680;
    // An unknown name ends up here as well; windowClass() would then fail when it compares the
    // class name.
    return 1366;
}

// A mouse event straight to the window, at a global position; the local one plays no part.
void sendMouse(QWidget *window, QEvent::Type type, const QPoint &global, Qt::MouseButton button,
               Qt::MouseButtons buttons)
{
    // For a press or release, button is the one that changed; for a move it is NoButton. The
    // buttons argument is the set still held after the event. sendEvent() delivers before it
    // returns, so callers can check the position on the next line.
    QMouseEvent event(type, QPointF(5, 5), QPointF(global), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(window, &event);
}

bool near(QRgb pixel, QRgb expected, int tolerance = 6)
{
    // Each channel may differ by the tolerance itself: with 6, a red of 0x28 (40) matches 34 to
    // 46. Alpha is ignored.
    return qAbs(qRed(pixel) - qRed(expected)) <= tolerance
        && qAbs(qGreen(pixel) - qGreen(expected)) <= tolerance
        && qAbs(qBlue(pixel) - qBlue(expected)) <= tolerance;
}

template<class Test>
int countPixels(const QImage &image, const QRect &area, Test test)
{
    int count = 0;
    // QRect::bottom() and right() are the last row and column inside the rectangle, hence <=. The
    // area must lie within the image; an empty one gives 0.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            count += test(image.pixel(x, y)) ? 1 : 0;
    }
    return count;
}

int countNear(const QImage &image, const QRect &area, QRgb colour)
{
    return countPixels(image, area, [colour](QRgb pixel) { return near(pixel, colour); });
}

// Caption ink: white drawn over a state colour, whose red is low in all three
// states. Small buttons antialias the one-unit strokes, so half-covered
// pixels count too. Only the middle of the image is looked at.
int countCaptionPixels(const QImage &image)
{
    // A 110x32 image loses 22 pixels on the left and right and 8 at the top and bottom, which
    // leaves 66x16. The edges must stay out because the panel colour #E7F0EA would pass the test
    // below as caption ink.
    const QRect middle = image.rect().adjusted(image.width() / 5, image.height() / 4,
                                               -image.width() / 5, -image.height() / 4);
    return countPixels(image, middle, [](QRgb pixel) {
        return qRed(pixel) > 128 && qGreen(pixel) > 180 && qBlue(pixel) > 180;
    });
}

} // namespace

class tst_NoticeWindow : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a slot ending in _data first and then runs the slot of the same name once for
    // each row. The _data slot is not a test itself.
    void widthSelectsClass_data();
    void widthSelectsClass();
    void windowClass_data();
    void windowClass();
    void dragFollowsCursor_data();
    void dragFollowsCursor();
    void secondPressReanchors();
    void movesWhileIdleChangeNothing();
    void clickOnButtonStartsNoDrag();
    void relaunchStartsProgramAndHides();
    void relaunchWithMissingProgramOnlyHides();
    void quitEndsEventLoopWithZero();
    void buttonsDrawTheirImages_data();
    void buttonsDrawTheirImages();

private:
    // Not a slot, so Qt Test does not run it as a test of its own.
    void addClassRows();
};

void tst_NoticeWindow::widthSelectsClass_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QByteArray>("className");
    // The rows stand on both sides of each limit (1599 and 1600, 1919 and 1920, 2999 and 3000),
    // and the two extremes of int show that a width outside any real screen still gets a class.
    QTest::newRow("minimum int") << INT_MIN << QByteArray("MainWindow1366");
    QTest::newRow("no screen (0)") << 0 << QByteArray("MainWindow1366");
    QTest::newRow("800") << 800 << QByteArray("MainWindow1366");
    QTest::newRow("1599") << 1599 << QByteArray("MainWindow1366");
    QTest::newRow("1600") << 1600 << QByteArray("MainWindow1600");
    QTest::newRow("1919 (1920 with a side task bar)") << 1919 << QByteArray("MainWindow1600");
    QTest::newRow("1920") << 1920 << QByteArray("MainWindow1920");
    QTest::newRow("2999") << 2999 << QByteArray("MainWindow1920");
    QTest::newRow("3000") << 3000 << QByteArray("MainWindow4096");
    QTest::newRow("3840 with a side task bar") << 3790 << QByteArray("MainWindow4096");
    QTest::newRow("maximum int") << INT_MAX << QByteArray("MainWindow4096");
}

void tst_NoticeWindow::widthSelectsClass()
{
    QFETCH(int, width);
    QFETCH(QByteArray, className);
    QCOMPARE(QByteArray(NoticeWindowFactory::classNameForWidth(width)), className);
    const std::unique_ptr<NoticeWindow> window = NoticeWindowFactory::create(width);
    // Checks the object really built, not just the name that classNameForWidth() returns, so the
    // two cannot drift apart. The meta-object reports the most derived class that has Q_OBJECT.
    QCOMPARE(QByteArray(window->metaObject()->className()), className);
}

void tst_NoticeWindow::addClassRows()
{
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<Geometry>("geometry");
    // In the order of Geometry: window size, relaunch, quit and label rectangles as x, y, width,
    // height, then the message font size in pixels.
    QTest::newRow("MainWindow1366") << QByteArray("MainWindow1366")
        << Geometry{{358, 250}, {230, 170, 80, 24}, {50, 170, 80, 24}, {0, 40, 358, 100}, 15};
    QTest::newRow("MainWindow1600") << QByteArray("MainWindow1600")
        << Geometry{{420, 294}, {270, 210, 94, 28}, {70, 210, 94, 28}, {0, 40, 420, 150}, 18};
    QTest::newRow("MainWindow1920") << QByteArray("MainWindow1920")
        << Geometry{{494, 346}, {320, 250, 110, 32}, {80, 250, 110, 32}, {0, 60, 494, 150}, 20};
    QTest::newRow("MainWindow4096") << QByteArray("MainWindow4096")
        << Geometry{{988, 552}, {620, 390, 220, 64}, {160, 390, 220, 64}, {0, 40, 988, 300}, 36};
}

void tst_NoticeWindow::windowClass_data()
{
    addClassRows();
}

void tst_NoticeWindow::windowClass()
{
    QFETCH(QByteArray, className);
    QFETCH(Geometry, geometry);
    const std::unique_ptr<NoticeWindow> window = NoticeWindowFactory::create(widthFor(className));

    QCOMPARE(QByteArray(window->metaObject()->className()), className);
    QCOMPARE(window->objectName(), QString::fromLatin1(className));
    QVERIFY(window->inherits("QMainWindow"));
    QVERIFY(window->isWindow());
    // Creating a window must not show it; the other tests call show() themselves.
    QVERIFY(!window->isVisible());
    // Qt adds the Window type to any parentless widget; the hints are exactly ours.
    QCOMPARE(int(window->windowFlags() & ~Qt::WindowType_Mask), 0x40800);
    QCOMPARE(window->windowType(), Qt::Window);
    QCOMPARE(window->windowTitle(), QStringLiteral("PelnoraDaemon"));
    QCOMPARE(window->font().family(), QStringLiteral("思源黑体 CN Regular"));
    QCOMPARE(window->font().pointSize(), 10);
    QCOMPARE(window->size(), geometry.window);

    // findChild() searches the whole tree by exact object name, so the spelling "mButtonReLuanch"
    // is part of what is checked.
    auto *central = window->findChild<QWidget *>(QStringLiteral("centralWidget"));
    auto *bg = window->findChild<QFrame *>(QStringLiteral("Bg"));
    auto *relaunch = window->findChild<QPushButton *>(QStringLiteral("mButtonReLuanch"));
    auto *quit = window->findChild<QPushButton *>(QStringLiteral("mButtonQuit"));
    auto *label = window->findChild<QLabel *>(QStringLiteral("label"));
    // Stops the test here if a child is absent, before the lines below dereference the pointers.
    QVERIFY(central && bg && relaunch && quit && label);
    QCOMPARE(window->centralWidget(), central);
    QCOMPARE(bg->parentWidget(), central);
    QCOMPARE(relaunch->parentWidget(), bg);
    QCOMPARE(quit->parentWidget(), bg);
    QCOMPARE(label->parentWidget(), bg);
    // Widgets created or raised later lie on top, so the last child is the topmost one: with three
    // children the label must have index 2.
    QCOMPARE(bg->children().indexOf(label), bg->children().size() - 1);

    // The frame fills the window from (0, 0), so positions within it are window positions too.
    // clickOnButtonStartsNoDrag() relies on this.
    QCOMPARE(bg->geometry(), QRect(QPoint(0, 0), geometry.window));
    QCOMPARE(relaunch->geometry(), geometry.relaunch);
    QCOMPARE(quit->geometry(), geometry.quit);
    QCOMPARE(label->geometry(), geometry.label);

    QCOMPARE(bg->frameShape(), QFrame::StyledPanel);
    QCOMPARE(bg->frameShadow(), QFrame::Raised);
    QCOMPARE(bg->styleSheet(), QStringLiteral("QFrame#Bg\n{\n\tborder:0px;\n\tbackground-color:#E7F0EA;\n}"));
    QCOMPARE(relaunch->styleSheet(), QString::fromLatin1(restartStyle));
    QCOMPARE(quit->styleSheet(), QString::fromLatin1(quitStyle));
    QCOMPARE(relaunch->text(), QString());
    QCOMPARE(quit->text(), QString());

    QCOMPARE(label->text(), QStringLiteral("Pelnora发现了异常"));
    QCOMPARE(label->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);
    QCOMPARE(label->styleSheet(),
             QStringLiteral("font: %1px \"微软雅黑\";\ncolor:#008CAA;").arg(geometry.messagePx));
    // A style sheet font is applied when the widget is polished, normally on first show. This
    // window is not shown, so without this call font() could still give the font from before the
    // style sheet.
    label->ensurePolished();
    QCOMPARE(label->font().pixelSize(), geometry.messagePx);
    QCOMPARE(label->font().family(), QStringLiteral("微软雅黑"));
    QVERIFY(!label->font().bold());
    QVERIFY(!label->font().italic());
}

void tst_NoticeWindow::dragFollowsCursor_data()
{
    // Passed as a plain int and cast back in the test.
    QTest::addColumn<int>("buttonValue");
    QTest::newRow("left") << int(Qt::LeftButton);
    QTest::newRow("right") << int(Qt::RightButton);
    QTest::newRow("middle") << int(Qt::MiddleButton);
}

void tst_NoticeWindow::dragFollowsCursor()
{
    QFETCH(int, buttonValue);
    const auto button = Qt::MouseButton(buttonValue);
    const std::unique_ptr<NoticeWindow> window = NoticeWindowFactory::create(1920);
    window->move(100, 200);

    sendMouse(window.get(), QEvent::MouseButtonPress, {500, 500}, button, button);
    // The press only records the cursor; the window moves by the steps that follow.
    QCOMPARE(window->pos(), QPoint(100, 200));
    // From (500, 500) to (510, 495) is a step of (10, -5), which takes the window from (100, 200)
    // to (110, 195).
    sendMouse(window.get(), QEvent::MouseMove, {510, 495}, Qt::NoButton, button);
    QCOMPARE(window->pos(), QPoint(110, 195));
    sendMouse(window.get(), QEvent::MouseMove, {530, 520}, Qt::NoButton, button);
    QCOMPARE(window->pos(), QPoint(130, 220));
    // The release moves by the last step too, then the drag is over.
    sendMouse(window.get(), QEvent::MouseButtonRelease, {525, 530}, button, Qt::NoButton);
    QCOMPARE(window->pos(), QPoint(125, 230));
    // Had the drag still been on, this move would have shifted the window by (175, 170).
    sendMouse(window.get(), QEvent::MouseMove, {700, 700}, Qt::NoButton, Qt::NoButton);
    QCOMPARE(window->pos(), QPoint(125, 230));
}

void tst_NoticeWindow::secondPressReanchors()
{
    const std::unique_ptr<NoticeWindow> window = NoticeWindowFactory::create(1366);
    window->move(0, 0);
    sendMouse(window.get(), QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton, Qt::LeftButton);
    sendMouse(window.get(), QEvent::MouseMove, {60, 60}, Qt::NoButton, Qt::LeftButton);
    QCOMPARE(window->pos(), QPoint(10, 10));
    // A second button pressed elsewhere takes the cursor anew without moving the window.
    sendMouse(window.get(), QEvent::MouseButtonPress, {300, 300}, Qt::RightButton,
              Qt::LeftButton | Qt::RightButton);
    QCOMPARE(window->pos(), QPoint(10, 10));
    // Measured from the second press, the step is (5, 1) and gives (15, 11). Measured from the
    // last move at (60, 60) it would be (245, 241), so a stale anchor shows at once.
    sendMouse(window.get(), QEvent::MouseMove, {305, 301}, Qt::NoButton, Qt::LeftButton | Qt::RightButton);
    QCOMPARE(window->pos(), QPoint(15, 11));
    // Releasing either button ends the drag.
    sendMouse(window.get(), QEvent::MouseButtonRelease, {305, 301}, Qt::RightButton, Qt::LeftButton);
    // The left button is still held here, yet the window stays: a drag lasts from press to release
    // and does not follow from the held buttons alone.
    sendMouse(window.get(), QEvent::MouseMove, {400, 400}, Qt::NoButton, Qt::LeftButton);
    QCOMPARE(window->pos(), QPoint(15, 11));
}

void tst_NoticeWindow::movesWhileIdleChangeNothing()
{
    const std::unique_ptr<NoticeWindow> window = NoticeWindowFactory::create(1600);
    window->move(40, 40);
    sendMouse(window.get(), QEvent::MouseMove, {10, 10}, Qt::NoButton, Qt::NoButton);
    // A move with the left button held, but without a press that the window has seen, must not
    // start a drag. Neither may the lone release below move the window.
    sendMouse(window.get(), QEvent::MouseMove, {90, 90}, Qt::NoButton, Qt::LeftButton);
    sendMouse(window.get(), QEvent::MouseButtonRelease, {200, 200}, Qt::LeftButton, Qt::NoButton);
    QCOMPARE(window->pos(), QPoint(40, 40));
}

void tst_NoticeWindow::clickOnButtonStartsNoDrag()
{
    const std::unique_ptr<NoticeWindow> window = NoticeWindowFactory::create(1920);
    window->move(100, 100);
    window->show();
    // Events sent through the window handle need a native window on screen, and windowHandle() is
    // null until one has been created.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *relaunch = window->findChild<QPushButton *>(QStringLiteral("mButtonReLuanch"));
    // Names no program that could start, in case a click does get through.
    window->setRelaunchProgram(QStringLiteral("/nonexistent/pelnora-test-program"));

    // Through the window system, so the press goes to the widget under the cursor.
    QWindow *handle = window->windowHandle();
    const QPoint onButton = relaunch->geometry().center();
    QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, onButton);
    QTest::mouseMove(handle, onButton + QPoint(30, 30));
    // Sent to the window itself with the left button held, so it would follow if the press on the
    // button had also started a drag.
    sendMouse(window.get(), QEvent::MouseMove, {900, 900}, Qt::NoButton, Qt::LeftButton);
    QCOMPARE(window->pos(), QPoint(100, 100));

    // A press on the label reaches the window and does start a drag.
    const QPoint onLabel = window->findChild<QLabel *>(QStringLiteral("label"))->geometry().center();
    // The button spans rows 250 to 281 and its centre is at y 265, so a release 30 lower, at 295,
    // lies outside it and does not count as a click.
    QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, onButton + QPoint(30, 30));
    QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, onLabel);
    const QPoint grabbed = handle->mapToGlobal(onLabel);
    // Measured from the global point of the press on the label, so the step is (7, 3) and the
    // window goes from (100, 100) to (107, 103).
    sendMouse(window.get(), QEvent::MouseMove, grabbed + QPoint(7, 3), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(window->pos(), QPoint(107, 103));
}

void tst_NoticeWindow::relaunchStartsProgramAndHides()
{
    TestEnvironment env;
    QVERIFY(env.isValid());
    const QString program = env.path() + QStringLiteral("/Pelnora.exe");
    const QString marker = env.path() + QStringLiteral("/ran");
    // The kernel starts the script by its #! line, whatever the file is called. It finds its own
    // folder from $0, so the marker lands next to it without being told where.
    QVERIFY(TestEnvironment::writeFile(program, "#!/bin/sh\necho \"$#\" > \"$(dirname \"$0\")/ran\"\n"));
    // Without the execute permission the start would fail and no marker would appear.
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    const std::unique_ptr<NoticeWindow> window = NoticeWindowFactory::create(1600);
    window->setRelaunchProgram(program);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("mButtonReLuanch")), Qt::LeftButton);

    // mouseClick() returns after the click has been handled, so the window must be hidden already.
    // The program runs as a process of its own, so its marker is polled for.
    QVERIFY(!window->isVisible());
    // The stub writes its argument count once it has run.
    QTRY_COMPARE_WITH_TIMEOUT(TestEnvironment::readFile(marker), QByteArray("0\n"), 10000);
}

void tst_NoticeWindow::relaunchWithMissingProgramOnlyHides()
{
    TestEnvironment env;
    const std::unique_ptr<NoticeWindow> window = NoticeWindowFactory::create(1920);
    // Nothing was written into this folder, so the start has to fail.
    window->setRelaunchProgram(env.path() + QStringLiteral("/Pelnora.exe"));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("mButtonReLuanch")), Qt::LeftButton);
    QVERIFY(!window->isVisible());

    // The window stays usable and can be shown again by the next report.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(window->isVisible());
}

void tst_NoticeWindow::quitEndsEventLoopWithZero()
{
    const std::unique_ptr<NoticeWindow> window = NoticeWindowFactory::create(1920);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *quit = window->findChild<QPushButton *>(QStringLiteral("mButtonQuit"));
    // Runs once exec() has started the loop. A click made before that would ask a loop to quit
    // that is not running yet, and the request would be lost.
    QTimer::singleShot(0, quit, [quit] { QTest::mouseClick(quit, Qt::LeftButton); });
    // Ends the loop with a non-zero code if the click did nothing.
    QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(99); });
    QCOMPARE(QCoreApplication::exec(), 0);
    // By default Qt also quits with 0 when the last window closes. A window that is still visible
    // shows that the button ended the loop, not a close.
    QVERIFY(window->isVisible());
}

void tst_NoticeWindow::buttonsDrawTheirImages_data()
{
    addClassRows();
}

// Grabs the buttons in their three states and looks for the state colours and
// the white caption, which only the built-in SVG images can have drawn.
void tst_NoticeWindow::buttonsDrawTheirImages()
{
    QFETCH(QByteArray, className);
    const std::unique_ptr<NoticeWindow> window = NoticeWindowFactory::create(widthFor(className));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    // The three state colours differ by more than twice the tolerance of near() in at least one
    // channel, so no pixel counts for two states. Hover and pressed, for example, are only 12
    // apart in red but 30 in green.
    const QRgb normal = qRgb(0x00, 0xAD, 0xCC);
    const QRgb hover = qRgb(0x28, 0x99, 0xBD);
    const QRgb pressed = qRgb(0x1C, 0x7B, 0x92);
    const QRgb panel = qRgb(0xE7, 0xF0, 0xEA);

    for (const char *name : {"mButtonReLuanch", "mButtonQuit"}) {
        auto *button = window->findChild<QPushButton *>(QLatin1String(name));
        QVERIFY(button);
        const QRect inside = button->rect();
        // The limits below scale with this: an 80x24 button has 1920 pixels, so more than 640 must
        // have the state colour and more than 48 the caption ink.
        const int area = inside.width() * inside.height();
        // Keep the button on the (small) offscreen screen, so that the pointer can reach it.
        window->move(QPoint(300, 300) - button->geometry().center());

        QImage image = button->grab().toImage();
        QVERIFY2(countNear(image, inside, normal) > area / 3, name);
        QVERIFY2(countCaptionPixels(image) > area / 40, name);
        QCOMPARE(countNear(image, inside, hover), 0);

        // The offscreen platform delivers a cursor move as the window system would.
        QCursor::setPos(button->mapToGlobal(button->rect().center()));
        // The enter event arrives through the event loop, which QTRY_VERIFY keeps running.
        // Grabbing at once could still show the normal image.
        QTRY_VERIFY(button->underMouse());
        image = button->grab().toImage();
        QVERIFY2(countNear(image, inside, hover) > area / 3, name);
        QVERIFY2(countCaptionPixels(image) > area / 40, name);

        // Gives the pressed look without a click, so nothing is relaunched or quit. The pointer is
        // still over the button, and the pressed rule wins because it comes after the hover rule
        // in the style sheet.
        button->setDown(true);
        image = button->grab().toImage();
        QVERIFY2(countNear(image, inside, pressed) > area / 3, name);
        QVERIFY2(countCaptionPixels(image) > area / 40, name);
        button->setDown(false);

        // Parks the pointer on the bare panel, so that the next button is first grabbed in its
        // normal state with no hover colour.
        QCursor::setPos(window->mapToGlobal(QPoint(2, 2)));
        QTRY_VERIFY(!button->underMouse());
    }

    // The panel around the buttons keeps its own colour.
    const QImage whole = window->grab().toImage();
    // Pixel (3, 3) is clear of the label, which starts at y 40 or lower in every class, and of
    // both buttons.
    QVERIFY(near(whole.pixel(3, 3), panel));
}

// Creates a full QApplication, which widgets need, before the tests run.
QTEST_MAIN(tst_NoticeWindow)
#include "tst_noticewindow.moc"
