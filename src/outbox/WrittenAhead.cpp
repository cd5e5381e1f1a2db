#include "outbox/WrittenAhead.h"

#include "outbox/LogSnapshot.h"
#include "outbox/Outbox.h"
#include "outbox/OutboxWriter.h"
#include "outbox/ReportClaim.h"
#include "outbox/SnapshotDevice.h"
#include "outbox/SnapshotStore.h"

#include <QDebug>
#include <QFile>

namespace {

// What the file system may round up, besides the header and the log.
const qint64 slackBytes = 64 * 1024;

} // namespace

std::shared_ptr<WrittenAhead> WrittenAhead::start(const Wiring &wiring, const ClientMessage &message,
                                                  const QString &logPath, QString *why)
{
    std::shared_ptr<LogSnapshot> snapshot = LogSnapshot::open(logPath, Outbox::maxLogBytes, why);
    if (!snapshot)
        return nullptr;
    KeptReport report = KeptReport::of(message);
    report.logName = logPath;
    report.logSize = snapshot->keptSize();
    std::shared_ptr<WrittenAhead> ahead(new WrittenAhead(wiring, std::move(snapshot), report));
    ahead->keep(logPath);
    wiring.writer->copy(ahead);
    return ahead;
}

WrittenAhead::WrittenAhead(const Wiring &wiring, std::shared_ptr<LogSnapshot> snapshot, const KeptReport &report)
    : mWiring(wiring)
    , mLogName(report.logName)
    , mSnapshot(std::move(snapshot))
    , mReport(report)
{
}

WrittenAhead::~WrittenAhead()
{
    if (mSnapshot)
        mSnapshot->close();
}

void WrittenAhead::keep(const QString &logPath)
{
    if (mSnapshot->isCut())
        qDebug().noquote() << "the log" << logPath << "is kept as its last" << mSnapshot->keptSize()
                           << "bytes of" << mSnapshot->size() << Qt::endl;
    QString why;
    if (!keepInFile(&why))
        keepInMemory(why);
}

bool WrittenAhead::keepInFile(QString *why)
{
    Outbox &outbox = *mWiring.outbox;
    outbox.makeRoomFor(mReport.header().size() + mReport.logSize + slackBytes);
    Outbox::NewFile made;
    if (!outbox.create(mReport, made, why))
        return false;
    std::unique_ptr<SnapshotStore> store = SnapshotStore::inFile(std::move(made.file), mReport.path, mReport.logOffset);
    mClaim = std::move(made.claim);
    const qint64 keptSize = mSnapshot->keptSize();
    // Called with the snapshot's lock held: it touches nothing of this object's.
    auto fallback = [&outbox, keptSize](const QString &failure) -> std::unique_ptr<SnapshotStore> {
        if (!outbox.reserveMemory(keptSize)) {
            qDebug().noquote() << "a report cannot be written to the outbox:" << failure
                               << "- and there is no room left in memory either" << Qt::endl;
            return nullptr;
        }
        qDebug().noquote() << "a report cannot be written to the outbox:" << failure
                           << "- it is kept in memory while the daemon runs" << Qt::endl;
        return SnapshotStore::inMemory(keptSize);
    };
    // Only a failure for room drops anything: one of another kind would
    // empty the outbox for nothing.
    auto makeRoom = [&outbox](const QString &failure) {
        return outbox.makeRoomAfter(failure, LogSnapshot::chunkBytes + slackBytes);
    };
    mSnapshot->keepIn(std::move(store), makeRoom, fallback);
    return true;
}

void WrittenAhead::keepInMemory(const QString &why)
{
    Outbox &outbox = *mWiring.outbox;
    if (!outbox.reserveMemory(mSnapshot->keptSize())) {
        qDebug().noquote() << "report not kept:" << why << "- and there is no room left in memory" << Qt::endl;
        mSnapshot->keepIn(nullptr, nullptr, nullptr);
        return;
    }
    mMemoryReserved = mSnapshot->keptSize();
    qDebug().noquote() << "report kept in memory while the daemon runs:" << why << Qt::endl;
    mSnapshot->keepIn(SnapshotStore::inMemory(mMemoryReserved), nullptr, nullptr);
}

std::unique_ptr<QIODevice> WrittenAhead::openForUpload(QString *why)
{
    auto device = std::make_unique<SnapshotDevice>(mSnapshot);
    if (device->open(QIODevice::ReadOnly))
        return device;
    *why = device->errorString();
    return nullptr;
}

void WrittenAhead::copy()
{
    while (!mDiscarded && mSnapshot->copyNext()) {
    }
    copied();
}

void WrittenAhead::copied()
{
    QString why;
    const bool flushed = mDiscarded || mSnapshot->finish(&why);
    {
        const QMutexLocker locked(&mLock);
        mCopied = true;
        if (!mReport.path.isEmpty() && !mSnapshot->keptInFile()) {
            // It fell back to memory, or to nothing: the file is not whole.
            QFile::remove(mReport.path);
            mReport.path.clear();
            mClaim.reset();
            if (mSnapshot->keptInMemory())
                mMemoryReserved = mSnapshot->keptSize();
        } else if (!mReport.path.isEmpty() && !mDiscarded) {
            mOnDisk = true;
            if (!flushed)
                qDebug().noquote() << "the kept report" << mReport.name() << "may not be on the disk yet:" << why
                                   << Qt::endl;
            qDebug().noquote() << "report kept in the outbox:" << mReport.name() << Qt::endl;
        }
        if (mOutcome)
            finishLocked();
    }
    mWiring.outbox->written();
}

void WrittenAhead::uploadEnded(const UploadOutcome &outcome)
{
    const QMutexLocker locked(&mLock);
    traceEnd(outcome);
    mOutcome = outcome;
    if (outcome.isFinal())
        mDiscarded = true;
    if (mCopied)
        finishLocked();
}

void WrittenAhead::traceEnd(const UploadOutcome &outcome) const
{
    const QString name = mReport.stem.isEmpty() ? mLogName : mReport.name();
    if (outcome.isFinal())
        qDebug().noquote() << "report" << name << "sent:" << outcome.describe() << "- it leaves the outbox"
                           << Qt::endl;
    else
        qDebug().noquote() << "report" << name << "sent:" << outcome.describe()
                           << "- it stays in the outbox for another attempt" << Qt::endl;
}

// Both the copy and the upload are over: the store's files are let go of
// first, so that Windows may rename or remove them.
void WrittenAhead::finishLocked()
{
    const std::shared_ptr<const QByteArray> memory = mSnapshot->keptInMemory();
    mSnapshot->close();
    Outbox &outbox = *mWiring.outbox;
    if (mOutcome->isFinal()) {
        if (mMemoryReserved > 0)
            outbox.releaseMemory(mMemoryReserved);
        mMemoryReserved = 0;
        if (mReport.path.isEmpty()) {
            mClaim.reset();
            return;
        }
        // Claimed until it is gone: no other sender may find it meanwhile.
        std::shared_ptr<ReportClaim> claim(std::move(mClaim));
        mWiring.writer->run([&outbox, report = mReport, claim] { outbox.remove(report); });
        return;
    }
    if (mOnDisk) {
        outbox.recordAttempt(mReport);
        outbox.exhausted(mReport);
        mClaim.reset();
        keepForLaterLocked();
        return;
    }
    if (memory) {
        mReport.memoryLog = memory;
        mReport.logOffset = 0;
        mReport.logSize = memory->size();
        mReport.attempts = 1;
        if (outbox.keepInMemory(mReport)) {
            mMemoryReserved = 0;
            keepForLaterLocked();
            return;
        }
        outbox.releaseMemory(mMemoryReserved);
        mMemoryReserved = 0;
    }
    qDebug().noquote() << "report lost: it could not be kept for another attempt" << Qt::endl;
}

void WrittenAhead::keepForLaterLocked()
{
    if (mWiring.keptForLater)
        mWiring.keptForLater();
}

bool WrittenAhead::isSafe() const
{
    const QMutexLocker locked(&mLock);
    return mOnDisk || (mOutcome && mOutcome->isFinal());
}
