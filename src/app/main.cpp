#include "app/SingleApplication.h"
#include "ui/NoticeWindow.h"
#include "ui/NoticeWindowFactory.h"

#include <QDebug>
#include <QGuiApplication>
#include <QScreen>

#include <memory>

#ifdef QT_STATIC
#include <QtPlugin>
#ifdef Q_OS_WIN
Q_IMPORT_PLUGIN(QWindowsIntegrationPlugin)
#endif
Q_IMPORT_PLUGIN(QSvgIconPlugin)
Q_IMPORT_PLUGIN(QDDSPlugin)
Q_IMPORT_PLUGIN(QICNSPlugin)
Q_IMPORT_PLUGIN(QICOPlugin)
Q_IMPORT_PLUGIN(QJp2Plugin)
Q_IMPORT_PLUGIN(QMngPlugin)
Q_IMPORT_PLUGIN(QSvgPlugin)
Q_IMPORT_PLUGIN(QTgaPlugin)
Q_IMPORT_PLUGIN(QTiffPlugin)
Q_IMPORT_PLUGIN(QWbmpPlugin)
Q_IMPORT_PLUGIN(QWebpPlugin)
#ifdef Q_OS_WIN
Q_IMPORT_PLUGIN(QGenericEnginePlugin)
Q_IMPORT_PLUGIN(QNativeWifiEnginePlugin)
#endif
#endif

namespace {

// The width of the primary screen's work area. Without a primary screen the
// smallest window is built.
int primaryWorkAreaWidth()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) {
        qDebug() << "no primary screen: using the smallest notice window" << Qt::endl;
        return 0;
    }
    return screen->availableGeometry().width();
}

} // namespace

int main(int argc, char *argv[])
{
    SingleApplication app(argc, argv);
    if (app.isRunning())
        return 0;

    const std::unique_ptr<NoticeWindow> window = NoticeWindowFactory::create(primaryWorkAreaWidth());
    window->hide();
    app.mainWindow = window.get();
    return app.exec();
}
