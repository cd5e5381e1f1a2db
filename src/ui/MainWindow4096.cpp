#include "ui/MainWindow4096.h"

// Work areas of 3000 px and more.
MainWindow4096::MainWindow4096(QWidget *parent)
    : NoticeWindow(parent)
{
    setupUi({QSize(988, 552), QRect(620, 390, 220, 64), QRect(160, 390, 220, 64), QRect(0, 40, 988, 300), 36});
}
