/*
 * Refuses every process with a reason, so no object is made and ended() never comes.
 */
#include "watch/WatchedProcess.h"

#include <QFileInfo>

WatchedProcess *WatchedProcess::open(qint64, QObject *, QString *why)
{
    *why = QStringLiteral("a process that is not the daemon's child leaves no exit status to read here");
    return nullptr;
}

bool WatchedProcess::ownsThread(qint64 processId, qint64 threadId)
{
    // Linux lists a process's threads under its task folder, so another process's thread is not
    // found there.
    return QFileInfo::exists(QStringLiteral("/proc/%1/task/%2").arg(processId).arg(threadId));
}

WatchedProcess::WatchedProcess(void *handle, QObject *parent)
    : QObject(parent)
    , mHandle(handle)
{
}

WatchedProcess::~WatchedProcess() = default;

void WatchedProcess::onSignalled()
{
}
