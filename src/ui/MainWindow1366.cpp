#include "ui/MainWindow1366.h"

// Work areas narrower than 1600 px.
MainWindow1366::MainWindow1366(QWidget *parent)
    : NoticeWindow(parent)
{
    setupUi({QSize(358, 250), QRect(230, 170, 80, 24), QRect(50, 170, 80, 24), QRect(0, 40, 358, 100), 15});
}
