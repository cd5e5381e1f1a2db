#include "app/HeadlessDisplay.h"
#include "app/ListeningSignal.h"
#include "app/SingleApplication.h"
#include "ui/NoticeWindow.h"
#include "ui/NoticeWindowFactory.h"

#include <memory>

// Against a static Qt the build imports the platform and SVG plug-ins.

int main(int argc, char *argv[])
{
    HeadlessDisplay::chooseWhenNone();
    SingleApplication app(argc, argv);
    if (app.isRunning() || app.gaveUpWaiting()) {
        ListeningSignal::drop();
        return app.isRunning() ? 0 : 1;
    }

    const std::unique_ptr<NoticeWindow> window =
        NoticeWindowFactory::create(NoticeWindowFactory::primaryWorkAreaWidth());
    window->hide();
    app.setMainWindow(window.get());
    return app.exec();
}
