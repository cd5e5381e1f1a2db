// Renders the notice window's four size classes, and each button in its
// normal, hover and pressed looks, to PNG files. Draws offscreen, so it runs
// without a display.
//
//   pelnora-render [output-dir]     (default: the current folder)

#include "ui/NoticeWindow.h"
#include "ui/NoticeWindowFactory.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QPushButton>
#include <QTextStream>
#include <QtTest/QTest>

#include <cstdio>

namespace {

const int sizeClassWidths[] = {1366, 1600, 1920, 3840};

bool save(const QPixmap &pixmap, const QString &path)
{
    if (!pixmap.save(path)) {
        QTextStream(stderr) << "pelnora-render: cannot write " << path << Qt::endl;
        return false;
    }
    QTextStream(stdout) << path << Qt::endl;
    return true;
}

// The pointer goes where the window system would put it, so the button's own
// hover handling runs.
void pointAt(QWidget *widget, const QPoint &local)
{
    QCursor::setPos(widget->mapToGlobal(local));
    QTest::qWait(50);
}

bool renderButton(NoticeWindow &window, QPushButton *button, const QString &prefix)
{
    // Bring the button to the middle of the small offscreen screen.
    window.move(QPoint(300, 300) - button->geometry().center());
    QTest::qWait(20);
    pointAt(&window, QPoint(1, 1));
    bool ok = save(button->grab(), prefix + QStringLiteral("-normal.png"));
    pointAt(button, button->rect().center());
    ok = save(button->grab(), prefix + QStringLiteral("-hover.png")) && ok;
    button->setDown(true);
    ok = save(button->grab(), prefix + QStringLiteral("-pressed.png")) && ok;
    button->setDown(false);
    pointAt(&window, QPoint(1, 1));
    return ok;
}

bool render(int width, const QDir &out)
{
    const std::unique_ptr<NoticeWindow> window = NoticeWindowFactory::create(width);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return false;
    const QString name = QLatin1String(window->metaObject()->className());
    pointAt(window.get(), QPoint(1, 1));
    bool ok = save(window->grab(), out.filePath(name + QStringLiteral(".png")));
    for (const char *button : {"mButtonReLuanch", "mButtonQuit"}) {
        auto *widget = window->findChild<QPushButton *>(QLatin1String(button));
        ok = renderButton(*window, widget, out.filePath(name + QLatin1Char('-') + QLatin1String(button))) && ok;
    }
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() > 2 || args.contains(QStringLiteral("--help"))) {
        std::fputs("usage: pelnora-render [output-dir]\n", stderr);
        return 2;
    }
    const QDir out(args.value(1, QStringLiteral(".")));
    if (!QDir().mkpath(out.path())) {
        QTextStream(stderr) << "pelnora-render: cannot create " << out.path() << Qt::endl;
        return 1;
    }
    bool ok = true;
    for (int width : sizeClassWidths)
        ok = render(width, out) && ok;
    return ok ? 0 : 1;
}
