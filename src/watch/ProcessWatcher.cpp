#include "watch/ProcessWatcher.h"

#include "watch/ExitStatus.h"
#include "watch/WatchedProcess.h"

#include <QDebug>
#include <QTimer>

ProcessWatcher::ProcessWatcher(QObject *parent)
    : QObject(parent)
{
}

bool ProcessWatcher::take(const QString &text, qint64 peerId)
{
    WatchRequest request;
    if (ClientMessage::requestFor(text) != ClientMessage::Request::Ignore || !WatchRequest::parse(text, request))
        return false;
    if (mStopped)
        return true;
    if (request.processId != peerId) {
        qDebug() << "watch request for process" << request.processId << "from process" << peerId << "refused"
                 << Qt::endl;
        return true;
    }
    const auto known = mEntries.find(request.processId);
    if (known != mEntries.end()) {
        known->second.request = request;
        return true;
    }
    if (int(mEntries.size()) >= maxWatched) {
        qDebug() << "watch request of process" << request.processId << "refused:" << maxWatched
                 << "processes are watched already" << Qt::endl;
        return true;
    }
    watch(request);
    return true;
}

void ProcessWatcher::watch(const WatchRequest &request)
{
    const qint64 id = request.processId;
    QString why;
    WatchedProcess *process = WatchedProcess::open(id, this, &why);
    if (!process) {
        qDebug().noquote() << "process" << id << "is not watched:" << why << Qt::endl;
        return;
    }
    connect(process, &WatchedProcess::ended, this, [this, id](quint32 code) { onEnded(id, code); });
    Entry &entry = mEntries[id];
    entry.request = request;
    entry.process = process;
    qDebug() << "watching process" << id << Qt::endl;
}

void ProcessWatcher::crashReported(qint64 processId)
{
    const auto known = mEntries.find(processId);
    if (known != mEntries.end())
        known->second.crashMessageSeen = true;
}

void ProcessWatcher::onEnded(qint64 processId, quint32 exitCode)
{
    qDebug() << "process" << processId << "ended with" << ExitStatus::describe(exitCode) << Qt::endl;
    const auto known = mEntries.find(processId);
    if (known == mEntries.end())
        return;
    if (!ExitStatus::isCrash(exitCode) || known->second.crashMessageSeen) {
        forget(processId);
        return;
    }
    QTimer::singleShot(crashMessageGraceMs, this, [this, processId, exitCode] { decide(processId, exitCode); });
}

void ProcessWatcher::decide(qint64 processId, quint32 exitCode)
{
    const auto known = mEntries.find(processId);
    if (known == mEntries.end())
        return;
    const Entry entry = known->second;
    forget(processId);
    if (entry.crashMessageSeen)
        return;
    ClientMessage fields = entry.request.fields;
    fields.type = QStringLiteral("crash");
    emit crashedUnseen(fields, QStringLiteral("[pelnora-crash] the process ended with %1; no handler inside it ran")
                                   .arg(ExitStatus::describe(exitCode)));
}

void ProcessWatcher::forget(qint64 processId)
{
    const auto known = mEntries.find(processId);
    if (known == mEntries.end())
        return;
    known->second.process->deleteLater();
    mEntries.erase(known);
}

void ProcessWatcher::stop()
{
    mStopped = true;
    for (auto &entry : mEntries)
        delete entry.second.process;
    mEntries.clear();
}
