#include "watch/StackCapture.h"

QStringList StackCapture::take(qint64, qint64)
{
    return {QStringLiteral("no stack: another process's threads are not walked here")};
}
