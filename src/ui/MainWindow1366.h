/*
 * A notice window laid out at 358 by 250 pixels.
 */
#pragma once

#include "ui/NoticeWindow.h"

class MainWindow1366 : public NoticeWindow
{
    Q_OBJECT

public:
    explicit MainWindow1366(QWidget *parent = nullptr);
};
