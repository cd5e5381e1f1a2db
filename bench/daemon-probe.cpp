// The daemon as main() builds it, with one addition for measuring: each time
// the notice window is shown, "shown <CLOCK_MONOTONIC ns>" goes to standard
// output, and the window is hidden again, as Relaunch would, so that the next
// report shows it anew.

#include "app/SingleApplication.h"
#include "ui/NoticeWindow.h"
#include "ui/NoticeWindowFactory.h"

#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <memory>

namespace {

class ShowProbe : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::printf("shown %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
            std::fflush(stdout);
            auto *window = static_cast<QWidget *>(watched);
            QTimer::singleShot(0, window, &QWidget::hide);
        }
        return false;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    SingleApplication app(argc, argv);
    if (app.isRunning())
        return 0;
    const std::unique_ptr<NoticeWindow> window =
        NoticeWindowFactory::create(NoticeWindowFactory::primaryWorkAreaWidth());
    window->hide();
    ShowProbe probe;
    window->installEventFilter(&probe);
    app.setMainWindow(window.get());
    return app.exec();
}
