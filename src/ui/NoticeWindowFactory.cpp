/*
 * Maps a width in pixels to one of four window classes through a single ordered table, so that the
 * reported class name and the window actually built agree for the same width. The work-area width
 * is read separately and passed in, and nothing is remembered between calls.
 */
#include "ui/NoticeWindowFactory.h"

#include "ui/MainWindow1366.h"
#include "ui/MainWindow1600.h"
#include "ui/MainWindow1920.h"
#include "ui/MainWindow4096.h"

#include <QDebug>
#include <QGuiApplication>
#include <QScreen>

#include <climits>

namespace NoticeWindowFactory {

namespace {

struct SizeClass
{
    // Exclusive lower bound: 1920 fails 1920 > 2999 but passes 1920 > 1919 and gets
    // MainWindow1920, while 1919 falls through to MainWindow1600.
    int widerThan;
    const QMetaObject *metaObject;
    std::unique_ptr<NoticeWindow> (*make)(QWidget *parent);
};

template<class Window>
std::unique_ptr<NoticeWindow> make(QWidget *parent)
{
    return std::make_unique<Window>(parent);
}

// Tested in this order; the last one takes every width that is left.
const SizeClass sizeClasses[] = {
    {2999, &MainWindow4096::staticMetaObject, make<MainWindow4096>},
    {1919, &MainWindow1920::staticMetaObject, make<MainWindow1920>},
    {1599, &MainWindow1600::staticMetaObject, make<MainWindow1600>},
    {INT_MIN, &MainWindow1366::staticMetaObject, make<MainWindow1366>},
};

const SizeClass &sizeClassFor(int availableWidth)
{
    for (const SizeClass &sizeClass : sizeClasses) {
        if (availableWidth > sizeClass.widerThan)
            return sizeClass;
    }
    // Reached only for a width of INT_MIN itself, which is not greater than the last row's bound.
    return sizeClasses[std::size(sizeClasses) - 1];
}

} // namespace

const char *classNameForWidth(int availableWidth)
{
    return sizeClassFor(availableWidth).metaObject->className();
}

std::unique_ptr<NoticeWindow> create(int availableWidth, QWidget *parent)
{
    return sizeClassFor(availableWidth).make(parent);
}

int primaryWorkAreaWidth()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) {
        qDebug() << "no primary screen: using the smallest notice window" << Qt::endl;
        return 0;
    }
    return screen->availableGeometry().width();
}

} // namespace NoticeWindowFactory
