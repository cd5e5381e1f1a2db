/*
 * Fetches the stack on the thread that start() creates; the platform's take() does the work.
 */
#include "watch/StackCapture.h"

StackCapture::StackCapture(qint64 processId, qint64 threadId, QObject *parent)
    : QThread(parent)
    , mProcessId(processId)
    , mThreadId(threadId)
{
}

void StackCapture::run()
{
    mFrames = take(mProcessId, mThreadId, mCancelled);
}
