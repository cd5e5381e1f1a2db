/*
 * Follows processes that asked to be watched and emits crashedUnseen when one crashes without a
 * message of its own, or is ended while hung. Requests enter through take() or restore(), and
 * watch() opens the process and files an Entry under its id. A timer then looks for hung main
 * threads and has a StackCapture fetch the stack, while the process's end leads to onEnded(),
 * which reports a hang at once but leaves a crash to decide() after a grace period. The kept list
 * follows the entries, so that a later run can take up the watch again.
 */
#include "watch/ProcessWatcher.h"

#include "watch/ExitStatus.h"
#include "watch/HangProbe.h"
#include "watch/StackCapture.h"
#include "watch/WatchedProcess.h"

#include <QDateTime>
#include <QDebug>

#include <algorithm>

namespace {

const QString hangMarker = QStringLiteral("[pelnora-hang] ");

QString now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

} // namespace

ProcessWatcher::ProcessWatcher(const QString &listFolder, QObject *parent)
    : QObject(parent)
    , mList(listFolder)
{
    // Single shot, because scheduleProbe() works out a new interval after each look.
    mProbe.setSingleShot(true);
    connect(&mProbe, &QTimer::timeout, this, qOverload<>(&ProcessWatcher::probe));
}

ProcessWatcher::~ProcessWatcher()
{
    endCapture();
}

// True means the text was a watch request and is dealt with, even when it was refused or dropped;
// false leaves the text to the caller.
bool ProcessWatcher::take(const QString &text, qint64 peerId)
{
    WatchRequest request;
    if (ClientMessage::requestFor(text) != ClientMessage::Request::Ignore || !WatchRequest::parse(text, request))
        return false;
    if (mStopped || refused(request, peerId))
        return true;
    const auto known = mEntries.find(request.processId);
    // Marks a process already watched and never starts a watch. The mark holds back the hang
    // report in onEnded(); a crash exit code is still reported.
    if (request.endingOnItsOwn) {
        if (known != mEntries.end())
            known->second.request.endingOnItsOwn = true;
        return true;
    }
    emit requestTaken(request.fields);
    if (known != mEntries.end()) {
        // A repeated request replaces the old one, but the start time found when the process was
        // opened must survive, as forget() passes it to the list. The entry's hang state and
        // crashMessageSeen stay as they were.
        request.startTime = known->second.request.startTime;
        known->second.request = request;
        mList.keep(request);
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

// Only a process's own request, and only for a thread of its own: the
// daemon suspends that thread to take its stack.
bool ProcessWatcher::refused(const WatchRequest &request, qint64 peerId)
{
    if (request.processId != peerId) {
        qDebug() << "watch request for process" << request.processId << "from process" << peerId << "refused"
                 << Qt::endl;
        return true;
    }
    // A thread id of 0 or less passes: such a process is watched for its end, but is not probed
    // for a hang.
    if (request.mainThreadId > 0 && !WatchedProcess::ownsThread(request.processId, request.mainThreadId)) {
        qDebug() << "watch request of process" << request.processId << "refused: thread" << request.mainThreadId
                 << "is not its own" << Qt::endl;
        return true;
    }
    return false;
}

bool ProcessWatcher::watch(WatchRequest request)
{
    const qint64 id = request.processId;
    QString why;
    WatchedProcess *process = WatchedProcess::open(id, this, &why);
    if (!process) {
        // A kept request's process has mostly ended since: nothing to say.
        if (request.startTime == 0)
            qDebug().noquote() << "process" << id << "is not watched:" << why << Qt::endl;
        return false;
    }
    // A kept request names the process that asked: another one that the
    // system has given its id since is not watched for it.
    if (request.startTime != 0 && request.startTime != process->startTime()) {
        delete process;
        return false;
    }
    // Kept with the request, so that restore() can tell this process from a later one with the
    // same id.
    request.startTime = process->startTime();
    connect(process, &WatchedProcess::ended, this, [this, id](quint32 code) { onEnded(id, code); });
    Entry &entry = mEntries[id];
    entry.request = request;
    entry.process = process;
    mList.keep(request);
    qDebug() << "watching process" << id << Qt::endl;
    scheduleProbe();
    return true;
}

void ProcessWatcher::restore()
{
    for (const WatchRequest &request : mList.kept()) {
        // A process that is already watched keeps its present entry.
        if (mEntries.count(request.processId))
            continue;
        if (watch(request))
            qDebug() << "process" << request.processId << "is watched on, as an earlier daemon watched it" << Qt::endl;
        else
            mList.remove(request.processId, request.startTime);
    }
}

// Has an effect until forget() drops the entry, so a message that arrives during the grace period
// still prevents a second report.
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
    // Judged before the exit code: a hung process ended from outside may leave a plain code such
    // as 1, which isCrash() does not count.
    if (!entry.crashMessageSeen && !entry.request.endingOnItsOwn && entry.hungFor.isValid()
        && entry.hungFor.elapsed() >= entry.request.hangMs) {
        reportHang(processId, entry, exitCode);
        forget(processId);
        return;
    }
    if (!ExitStatus::isCrash(exitCode) || entry.crashMessageSeen) {
        forget(processId);
        return;
    }
    // The process's own crash message may arrive after its end is noticed. The entry stays
    // meanwhile, so that crashReported() can mark it.
    QTimer::singleShot(crashMessageGraceMs, this, [this, processId, exitCode] { decide(processId, exitCode); });
}

void ProcessWatcher::decide(qint64 processId, quint32 exitCode)
{
    const auto known = mEntries.find(processId);
    if (known == mEntries.end())
        return;
    // A copy, because forget() erases the entry that the report below still needs.
    const Entry entry = known->second;
    forget(processId);
    if (entry.crashMessageSeen)
        return;
    ClientMessage fields = entry.request.fields;
    fields.type = QStringLiteral("crash");
    emit crashedUnseen(fields, QStringLiteral("[pelnora-crash] process %1 ended at %2 with %3; no handler inside it ran")
                                   .arg(processId)
                                   .arg(now(), ExitStatus::describe(exitCode)));
}

void ProcessWatcher::forget(qint64 processId)
{
    const auto known = mEntries.find(processId);
    if (known == mEntries.end())
        return;
    mList.remove(processId, known->second.request.startTime);
    // Not deleted at once: onEnded() runs inside this object's own ended signal and comes here.
    known->second.process->deleteLater();
    mEntries.erase(known);
    scheduleProbe();
}

// Ends the watch without reports. The entries go without mList.remove(), so the list still names
// them for a later restore(). mStopped is set first, which makes take() drop further requests and
// keeps scheduleProbe() from starting the timer.
void ProcessWatcher::stop()
{
    mStopped = true;
    mProbe.stop();
    endCapture();
    for (auto &entry : mEntries)
        delete entry.second.process;
    mEntries.clear();
}

// The soonest look any main thread needs; none when no main thread is known.
void ProcessWatcher::scheduleProbe()
{
    int interval = -1;
    for (const auto &entry : mEntries) {
        const WatchRequest &request = entry.second.request;
        if (request.mainThreadId <= 0)
            continue;
        // A tenth of the hang limit, within the bounds: hangMs 20000 asks for a look after 2000 ms
        // if the bounds allow it. Once a thread is hung, hungProbeMs applies instead.
        const int needed = entry.second.hungFor.isValid()
                               ? hungProbeMs
                               : std::clamp(request.hangMs / 10, shortestProbeMs, longestProbeMs);
        interval = interval < 0 ? needed : std::min(interval, needed);
    }
    if (interval < 0 || mStopped) {
        mProbe.stop();
        return;
    }
    // A timer due sooner is left alone, since restarting it on each call could put the look off
    // again and again. With 300 ms left, an interval of 500 changes nothing, while 200 restarts
    // it.
    if (!mProbe.isActive() || mProbe.remainingTime() > interval)
        mProbe.start(interval);
}

void ProcessWatcher::probe()
{
    for (auto &entry : mEntries) {
        if (entry.second.request.mainThreadId > 0)
            probe(entry.first, entry.second);
    }
    scheduleProbe();
}

void ProcessWatcher::probe(qint64 processId, Entry &entry)
{
    if (!HangProbe::isHung(entry.request.mainThreadId)) {
        // The thread has recovered, so the time and the stack are dropped; a later hang is
        // measured from zero and gets a stack of its own.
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
    // One capture runs at a time for all processes; another hung one gets its turn at a later
    // probe. A capture that brought no lines leaves the stack empty, so it is tried again.
    if (entry.stack.isEmpty() && !mCapture && entry.hungFor.elapsed() >= entry.request.hangMs) {
        mCaptured = processId;
        qDebug() << "taking the stack of process" << processId << Qt::endl;
        // Runs in a thread of its own, so the watcher goes on handling events; the frames are read
        // in onCaptured() after it has finished.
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
    // The process may have ended or answered again while the capture ran; its frames then describe
    // no present hang and are dropped.
    if (known != mEntries.end() && known->second.hungFor.isValid())
        known->second.stack = frames;
}

// Lines in the crash trace's form, for pelnora-symbolize.
void ProcessWatcher::reportHang(qint64 processId, const Entry &entry, quint32 exitCode)
{
    // hungFor starts when the system first calls the thread hung, so the silence before that is
    // added. With windowsHangMs at 5000, 12400 ms give 17400 / 1000 = 17 s.
    const qint64 seconds = (entry.hungFor.elapsed() + windowsHangMs) / 1000;
    QStringList lines{
        QStringLiteral("hang trace"),
        QStringLiteral("time: ") + now(),
        QStringLiteral("process: %1, main thread: %2").arg(processId).arg(entry.request.mainThreadId),
        QStringLiteral("the main thread took no window messages for %1 s, then the process was ended with %2")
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

// A capture that runs on is told to stop, and resumes the thread it holds
// before it ends; one that does not end within the bound is left to the
// process's end, never deleted while it runs.
void ProcessWatcher::endCapture()
{
    if (!mCapture)
        return;
    mCapture->cancel();
    if (mCapture->wait(captureEndMs)) {
        delete mCapture;
    } else {
        // As a child it would be deleted along with the watcher, and destroying a QThread that
        // still runs aborts the program. Disconnecting keeps its finished signal from reaching
        // onCaptured(), which would use a null mCapture.
        mCapture->disconnect(this);
        mCapture->setParent(nullptr);
        qDebug() << "the stack capture of process" << mCaptured << "did not end in" << captureEndMs
                 << "ms; the daemon ends without it" << Qt::endl;
    }
    mCapture = nullptr;
}
