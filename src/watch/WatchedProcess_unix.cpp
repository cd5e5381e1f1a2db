#include "watch/WatchedProcess.h"

WatchedProcess *WatchedProcess::open(qint64, QObject *, QString *why)
{
    *why = QStringLiteral("a process that is not the daemon's child leaves no exit status to read here");
    return nullptr;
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
