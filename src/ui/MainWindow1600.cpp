#include "ui/MainWindow1600.h"

// Work areas from 1600 to 1919 px.
MainWindow1600::MainWindow1600(QWidget *parent)
    : NoticeWindow(parent)
{
    setupUi({QSize(420, 294), QRect(270, 210, 94, 28), QRect(70, 210, 94, 28), QRect(0, 40, 420, 150), 18});
}
