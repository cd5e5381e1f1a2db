#include "watch/ProcessWatcher.h"

#include "watch/ExitStatus.h"
#include "watch/HangProbe.h"
#include "watch/StackCapture.h"
#include "watch/WatchedProcess.h"

#include <QDateTime>
#include <QDebug>

namespace {

// A capture that outlives the daemon's quit is waited for this long.
const int captureEndMs = 10000;
const QString hangMarker = QStringLiteral("[pelnora-hang] ");

} // namespace

ProcessWatcher::ProcessWatcher(QObject *parent)
    : QObject(parent)
{
    mHangCheck.setInterval(hangCheckMs);
    connect(&mHangCheck, &QTimer::timeout, this, &ProcessWatcher::checkHangs);
}

ProcessWatcher::~ProcessWatcher()
{
    endCapture();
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
    emit requestTaken(request.fields);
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
    if (!mHangCheck.isActive())
        mHangCheck.start();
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
    const Entry &entry = known->second;
    if (!entry.crashMessageSeen && entry.hungFor.isValid() && entry.hungFor.elapsed() >= entry.request.hangMs) {
        reportHang(processId, entry, exitCode);
        forget(processId);
        return;
    }
    if (!ExitStatus::isCrash(exitCode) || entry.crashMessageSeen) {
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
    if (mEntries.empty())
        mHangCheck.stop();
}

void ProcessWatcher::stop()
{
    mStopped = true;
    mHangCheck.stop();
    endCapture();
    for (auto &entry : mEntries)
        delete entry.second.process;
    mEntries.clear();
}

void ProcessWatcher::checkHangs()
{
    for (auto &entry : mEntries) {
        if (entry.second.request.mainThreadId > 0)
            checkHang(entry.first, entry.second);
    }
}

void ProcessWatcher::checkHang(qint64 processId, Entry &entry)
{
    if (!HangProbe::isHung(entry.request.mainThreadId)) {
        if (entry.hungFor.isValid()) {
            qDebug() << "process" << processId << "answers again after" << entry.hungFor.elapsed() << "ms"
                     << Qt::endl;
            entry.hungFor.invalidate();
            entry.stack.clear();
        }
        return;
    }
    if (!entry.hungFor.isValid()) {
        entry.hungFor.start();
        qDebug() << "process" << processId << "stopped answering" << Qt::endl;
    }
    if (entry.stack.isEmpty() && !mCapture && entry.hungFor.elapsed() >= entry.request.hangMs) {
        mCaptured = processId;
        mCapture = new StackCapture(processId, entry.request.mainThreadId, this);
        connect(mCapture, &QThread::finished, this, &ProcessWatcher::onCaptured);
        mCaptureTime.start();
        mCapture->start();
    }
}

void ProcessWatcher::onCaptured()
{
    const QStringList frames = mCapture->frames();
    mCapture->deleteLater();
    mCapture = nullptr;
    const auto known = mEntries.find(mCaptured);
    qDebug().noquote() << "the stack of process" << mCaptured << "taken in" << mCaptureTime.elapsed() << "ms:"
                       << frames.size() << "lines" << Qt::endl;
    if (known != mEntries.end() && known->second.hungFor.isValid())
        known->second.stack = frames;
}

// Lines in the crash trace's form, for pelnora-symbolize.
void ProcessWatcher::reportHang(qint64 processId, const Entry &entry, quint32 exitCode)
{
    const qint64 seconds = (entry.hungFor.elapsed() + windowsHangMs) / 1000;
    QStringList lines{
        QStringLiteral("hang trace"),
        QStringLiteral("time: ") + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs),
        QStringLiteral("process: %1, main thread: %2").arg(processId).arg(entry.request.mainThreadId),
        QStringLiteral("the main thread took no window messages for %1 s, then the process ended with %2")
            .arg(seconds)
            .arg(ExitStatus::describe(exitCode))};
    lines << (entry.stack.isEmpty() ? QStringList{QStringLiteral("no stack: it was not taken before the end")}
                                    : entry.stack);
    lines << QStringLiteral("end of hang trace");
    for (QString &line : lines)
        line.prepend(hangMarker);
    qDebug() << "process" << processId << "ended while hung" << Qt::endl;
    ClientMessage fields = entry.request.fields;
    fields.type = QStringLiteral("crash");
    emit crashedUnseen(fields, lines.join(QStringLiteral("\r\n")));
}

void ProcessWatcher::endCapture()
{
    if (!mCapture)
        return;
    mCapture->wait(captureEndMs);
    delete mCapture;
    mCapture = nullptr;
}
