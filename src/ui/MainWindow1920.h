/*
 * A notice window laid out at 494 by 346 pixels.
 */
#pragma once

#include "ui/NoticeWindow.h"

class MainWindow1920 : public NoticeWindow
{
    Q_OBJECT

public:
    explicit MainWindow1920(QWidget *parent = nullptr);
};
