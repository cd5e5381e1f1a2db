/*
 * Answers every capture with one line of reason instead of frames.
 */
#include "watch/StackCapture.h"

QStringList StackCapture::take(qint64, qint64, const std::atomic<bool> &)
{
    return {QStringLiteral("no stack: another process's threads are not walked here")};
}
