#include "app/HeadlessDisplay.h"

#include <QByteArray>
#include <QtGlobal>

void HeadlessDisplay::chooseWhenNone()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
}
