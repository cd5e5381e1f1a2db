/*
 * A notice window laid out at 988 by 552 pixels.
 */
#pragma once

#include "ui/NoticeWindow.h"

class MainWindow4096 : public NoticeWindow
{
    Q_OBJECT

public:
    explicit MainWindow4096(QWidget *parent = nullptr);
};
