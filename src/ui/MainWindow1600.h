/*
 * A notice window laid out at 420 by 294 pixels.
 */
#pragma once

#include "ui/NoticeWindow.h"

class MainWindow1600 : public NoticeWindow
{
    Q_OBJECT

public:
    explicit MainWindow1600(QWidget *parent = nullptr);
};
