#include "ui/MainWindow1920.h"

// Work areas from 1920 to 2999 px.
MainWindow1920::MainWindow1920(QWidget *parent)
    : NoticeWindow(parent)
{
    setupUi({QSize(494, 346), QRect(320, 250, 110, 32), QRect(80, 250, 110, 32), QRect(0, 60, 494, 150), 20});
}
