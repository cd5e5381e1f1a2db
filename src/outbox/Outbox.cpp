/*
 * Keeps crash reports as files in one folder, with an in-memory list beside them, and decides
 * which are sent next and which are dropped. The folder itself is the record: a listing reads it
 * anew through readAll, then applyBounds thins the result, and the attempt count lives in the file
 * name. A report is written, sent or dropped under a claim named after its stem, which is how
 * several processes share the folder. The mutex guards the sequence number, the memory list with
 * its byte count, and the set of files already traced; private helpers that touch these expect the
 * caller to hold it.
 */
#include "outbox/Outbox.h"

#include "outbox/ReportClaim.h"
#include "util/PrivateFiles.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>

#include <algorithm>

// The same as KeptReport::suffix, which may not be made yet when this is.
const QString Outbox::suffix = QStringLiteral(".report");

namespace {

// What a write of an older version that was cut off leaves (QSaveFile's
// temporary name), and what a crashing application leaves when it dies in
// the middle of its own write (<name>.report.part). Another process may
// still be writing it, so only an old one is taken away.
const QRegularExpression leftoverName(QStringLiteral("^\\d{8}T\\d{9}Z-\\d+-\\d+(-a\\d+)?\\.report.+$"));
// A claim's name has the stem alone, without the attempt part that a report's name may carry.
const QRegularExpression claimName(QStringLiteral("^\\d{8}T\\d{9}Z-\\d+-\\d+\\.claim$"));
const qint64 leftoverAgeSecs = 600;

QString sizeText(qint64 bytes)
{
    return QString::number(bytes) + QStringLiteral(" bytes");
}

// A report never tried goes before one tried three times, even if the latter is a week older, so
// one that keeps failing cannot hold up the rest.
bool sendsFirst(const KeptReport &a, const KeptReport &b)
{
    if (a.attempts != b.attempts)
        return a.attempts < b.attempts;
    return a.keptAt < b.keptAt;
}

} // namespace

Outbox::Outbox(const QString &folder)
    : mFolder(folder)
{
}

Outbox::~Outbox() = default;

// For a log at /var/log/app.log this gives /var/log/outbox.
QString Outbox::folderFor(const QString &logPath)
{
    return QFileInfo(logPath).absolutePath() + QStringLiteral("/outbox");
}

// Built from the stem alone, so the claim keeps its path when recordAttempt renames the report.
QString Outbox::claimPath(const QString &stem) const
{
    return QDir(mFolder).filePath(KeptReport::claimName(stem));
}

// The time, the process id and a counter together keep stems apart: two reports of process 4711 in
// the same millisecond end in -4711-1 and -4711-2. The caller holds the lock, which guards the
// counter.
QString Outbox::newStem(const QDateTime &now)
{
    return now.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'")) + QLatin1Char('-')
           + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-') + QString::number(++mSequence);
}

bool Outbox::prepareFolder(QString *why)
{
    if (PrivateFiles::makeFolder(mFolder, why)) {
        mFolderTraced = false;
        return true;
    }
    *why = QStringLiteral("the outbox %1 cannot be made: %2").arg(QDir::toNativeSeparators(mFolder), *why);
    return false;
}

// The folder comes first because the claim's file lies in it, and the claim comes before the
// report's file: a reader in another process that meets the half-written file finds the claim held
// and leaves it alone. On success the file stays open, placed right after the header, for the
// caller to add the log.
bool Outbox::create(KeptReport &report, NewFile &made, QString *why, const QDateTime &now)
{
    const QMutexLocker locked(&mLock);
    if (!prepareFolder(why))
        return false;
    if (ReportClaim::heldIn(mFolder) >= maxClaimed) {
        *why = QStringLiteral("%1 reports are on their way already").arg(maxClaimed);
        return false;
    }
    report.stem = newStem(now);
    report.attempts = 0;
    report.keptAt = now.toUTC();
    report.path = QDir(mFolder).filePath(KeptReport::fileName(report.stem, 0));
    made.claim = ReportClaim::take(claimPath(report.stem));
    if (!made.claim) {
        *why = QStringLiteral("its claim %1 cannot be made").arg(claimPath(report.stem));
        return false;
    }
    made.file = std::make_unique<QFile>(report.path);
    const QByteArray header = report.header();
    // The log starts where the header ends, so a header of 300 bytes puts its first byte at offset
    // 300.
    report.logOffset = header.size();
    if (!PrivateFiles::create(*made.file, why) || made.file->write(header) != header.size()) {
        // With the file open the reason comes from the file; otherwise the one
        // PrivateFiles::create gave stands.
        if (made.file->isOpen())
            *why = made.file->errorString();
        *why = QStringLiteral("%1 cannot be written: %2").arg(QDir::toNativeSeparators(report.path), *why);
        made.file->close();
        QFile::remove(report.path);
        // The claim is let go only now, after the partial file has been removed.
        made = NewFile();
        return false;
    }
    return true;
}

// Goes from the oldest on and passes over claimed reports, so what is dropped may not be the
// oldest of all. Takes the lock itself; a caller must not hold it, since the mutex is not
// recursive.
bool Outbox::makeRoom(const QString &why)
{
    const QMutexLocker locked(&mLock);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::vector<KeptReport> all = readAll(now);
    std::sort(all.begin(), all.end(),
              [](const KeptReport &a, const KeptReport &b) { return a.agedFrom < b.agedFrom; });
    for (const KeptReport &report : all) {
        if (dropIfFree(report, why))
            return true;
    }
    return false;
}

// The free space is measured again after each drop. When the disk cannot be queried nothing is
// dropped, as there is no figure to justify it.
void Outbox::makeRoomFor(qint64 bytes)
{
    for (;;) {
        QStorageInfo disk(mFolder);
        disk.refresh();
        if (!disk.isValid() || disk.bytesAvailable() >= bytes)
            return;
        if (!makeRoom(QStringLiteral("the disk has %1 free, and a newer report needs %2")
                          .arg(sizeText(disk.bytesAvailable()), sizeText(bytes))))
            return;
    }
}

// If a write of 10 MB failed with 50 MB free, space was not the cause, and dropping a report would
// lose it for nothing.
bool Outbox::makeRoomAfter(const QString &failure, qint64 bytes)
{
    QStorageInfo disk(mFolder);
    disk.refresh();
    if (!disk.isValid() || disk.bytesAvailable() >= bytes)
        return false;
    return makeRoom(QStringLiteral("no room for a newer report (%1)").arg(failure));
}

void Outbox::written(const QDateTime &now)
{
    const QMutexLocker locked(&mLock);
    std::vector<KeptReport> all = readAll(now);
    applyBounds(all, now);
}

// The test and the addition happen under one lock, so two threads cannot both take the last free
// bytes. Reaching the bound exactly is allowed: 60 MB held plus 4 MB fits in 64 MB. What is
// reserved is given back by releaseMemory, or by remove once the report is in the memory list.
bool Outbox::reserveMemory(qint64 bytes)
{
    const QMutexLocker locked(&mLock);
    if (mMemoryBytes + bytes > maxMemoryBytes)
        return false;
    mMemoryBytes += bytes;
    return true;
}

void Outbox::releaseMemory(qint64 bytes)
{
    const QMutexLocker locked(&mLock);
    mMemoryBytes -= bytes;
}

// Adds nothing to mMemoryBytes, while remove subtracts the log's size: the caller must have
// reserved those bytes before. The count tested here is that of the memory list alone, not of the
// files.
bool Outbox::keepInMemory(KeptReport &report)
{
    const QMutexLocker locked(&mLock);
    if (int(mMemory.size()) >= maxReports)
        return false;
    report.path.clear();
    // A stem that create already gave is kept. One is needed in any case, because recordAttempt
    // and remove find the report in the list by its stem.
    if (report.stem.isEmpty())
        report.stem = newStem(QDateTime::currentDateTimeUtc());
    mMemory.push_back(report);
    return true;
}

// Claimed reports are filtered out only after the bounds, so they still count towards them. Those
// in memory are added later and do not.
std::vector<KeptReport> Outbox::reports(const QDateTime &now)
{
    const QMutexLocker locked(&mLock);
    removeLeftovers(now);
    std::vector<KeptReport> all = readAll(now);
    applyBounds(all, now);
    all.erase(std::remove_if(all.begin(), all.end(),
                             [this](const KeptReport &report) { return ReportClaim::isHeld(claimPath(report.stem)); }),
              all.end());
    all.insert(all.end(), mMemory.begin(), mMemory.end());
    std::stable_sort(all.begin(), all.end(), sendsFirst);
    return all;
}

// Fills the caller's report with what the file says now. If another process has renamed it after
// an attempt, the old path no longer reads, and the result is null until the next listing gives
// the new name.
std::unique_ptr<ReportClaim> Outbox::claim(KeptReport &report)
{
    if (report.inMemory())
        return nullptr;
    std::unique_ptr<ReportClaim> claim = ReportClaim::take(claimPath(report.stem));
    if (!claim)
        return nullptr;
    // Another daemon may have sent it, or counted one more attempt, between
    // the listing and the claim.
    QString why;
    // On failure the claim just taken is released on return.
    if (!KeptReport::read(report.path, report, &why))
        return nullptr;
    return claim;
}

// For a file the count is stored by renaming it, and the caller's path follows so that a later
// remove finds it. For a report in memory the caller has a copy, so the entry in the list is
// updated too.
void Outbox::recordAttempt(KeptReport &report)
{
    ++report.attempts;
    if (report.inMemory()) {
        const QMutexLocker locked(&mLock);
        for (KeptReport &kept : mMemory) {
            if (kept.stem == report.stem)
                kept.attempts = report.attempts;
        }
        return;
    }
    const QString renamed = QDir(mFolder).filePath(KeptReport::fileName(report.stem, report.attempts));
    QFile file(report.path);
    if (!file.rename(renamed)) {
        qDebug().noquote() << "kept report" << report.name() << "keeps its name, and the count of attempts is lost:"
                           << file.errorString() << Qt::endl;
        return;
    }
    report.path = renamed;
}

// To be called after recordAttempt, with the new count: 99 leaves the report kept, 100 removes it.
bool Outbox::exhausted(const KeptReport &report)
{
    if (report.attempts < maxAttempts)
        return false;
    qDebug().noquote() << "kept report" << report.name() << "dropped: it was sent" << report.attempts
                       << "times without an answer that ends it" << Qt::endl;
    remove(report);
    return true;
}

bool Outbox::remove(const KeptReport &report)
{
    if (report.inMemory()) {
        const QMutexLocker locked(&mLock);
        const auto kept = std::find_if(mMemory.begin(), mMemory.end(),
                                       [&](const KeptReport &other) { return other.stem == report.stem; });
        if (kept == mMemory.end())
            return false;
        // The bytes are given back before the erase, which invalidates the iterator.
        mMemoryBytes -= kept->memoryLog->size();
        mMemory.erase(kept);
        return true;
    }
    QFile file(report.path);
    if (file.remove())
        return true;
    qDebug().noquote() << "the kept report" << QDir::toNativeSeparators(report.path)
                       << "cannot be removed:" << file.errorString() << Qt::endl;
    return false;
}

// Sorts each file into one of three: a whole report, which is returned; a report cut short, which
// is removed unless its claim is held; anything else, which is skipped. Claims and leftovers are
// passed over first. The caller holds the lock, as mSkipped changes here.
std::vector<KeptReport> Outbox::readAll(const QDateTime &now)
{
    std::vector<KeptReport> all;
    const QFileInfoList entries = QDir(mFolder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (claimName.match(name).hasMatch() || leftoverName.match(name).hasMatch())
            continue;
        QString why;
        KeptReport report;
        bool cutShort = false;
        QString stem;
        int attempts = 0;
        const bool ours = KeptReport::parseName(name, &stem, &attempts);
        // The read comes before the test of the name's form, so that its reason is there for the
        // trace line even when the name does not parse.
        if (name.endsWith(suffix) && KeptReport::read(entry.filePath(), report, &why, &cutShort) && ours) {
            PrivateFiles::restrict(report.path);
            report.agedFrom = ageBasis(report, now);
            all.push_back(report);
            continue;
        }
        if (ours && cutShort) {
            // Being written by a live process, or left by one that died.
            if (!ReportClaim::isHeld(claimPath(stem)))
                removeCutWrite(entry.filePath());
            continue;
        }
        // The reason is still empty when the suffix is missing, as the file was then not read, or
        // when the content is whole but the name does not parse.
        if (why.isEmpty())
            why = QStringLiteral("not a kept report's name");
        if (!mSkipped.contains(name))
            qDebug().noquote() << "outbox: skipped" << entry.filePath() << "-" << why << Qt::endl;
        mSkipped.insert(name);
    }
    return all;
}

// A clock that was ahead when the report was kept puts it in the future,
// where it would never age. Its file's time is set to now the first time
// that is seen, and its age counts from there.
QDateTime Outbox::ageBasis(const KeptReport &report, const QDateTime &now)
{
    if (report.keptAt <= now)
        return report.keptAt;
    return notInFuture(report.path, report.fileTime, now);
}

// Also used for leftovers, whose age would otherwise be negative. A file dated an hour ahead
// counts as new now and is stamped with the present time, so the next look measures from there.
QDateTime Outbox::notInFuture(const QString &path, const QDateTime &time, const QDateTime &now)
{
    if (time <= now)
        return time;
    QFile file(path);
    if (file.open(QIODevice::ReadWrite))
        file.setFileTime(now.toLocalTime(), QFileDevice::FileModificationTime);
    return now;
}

// Works in two passes, oldest first: the limits on each report by itself, then the totals. Dropped
// reports are erased from the vector, so the caller goes on with those that remain.
void Outbox::applyBounds(std::vector<KeptReport> &reports, const QDateTime &now)
{
    std::stable_sort(reports.begin(), reports.end(),
                     [](const KeptReport &a, const KeptReport &b) { return a.agedFrom < b.agedFrom; });
    const QDateTime oldest = now.addDays(-maxAgeDays);
    for (auto report = reports.begin(); report != reports.end();) {
        const bool tooOld = report->agedFrom < oldest;
        const bool tooOften = report->attempts >= maxAttempts;
        if ((tooOld || tooOften)
            && dropIfFree(*report, tooOld ? QStringLiteral("it is older than %1 days").arg(maxAgeDays)
                                          : QStringLiteral("it was sent %1 times without an answer that ends it")
                                                .arg(report->attempts)))
            report = reports.erase(report);
        else
            ++report;
    }
    qint64 bytes = 0;
    for (const KeptReport &report : reports)
        bytes += report.bytes();
    const auto overBounds = [&] { return int(reports.size()) > maxReports || bytes > maxBytes; };
    // A claimed report is stepped over and a newer one goes in its place: of 22 reports with the
    // oldest claimed, the second and third are dropped and 20 remain.
    for (auto report = reports.begin(); report != reports.end() && overBounds();) {
        const QString why = int(reports.size()) > maxReports
                                ? QStringLiteral("%1 newer reports are kept").arg(maxReports)
                                : QStringLiteral("the kept reports hold more than %1").arg(sizeText(maxBytes));
        // Read before the erase, after which the iterator stands for the next report.
        const qint64 size = report->bytes();
        if (dropIfFree(*report, why)) {
            bytes -= size;
            report = reports.erase(report);
        } else {
            ++report;
        }
    }
}

// A report that a process holds claimed is on its way, or being written.
bool Outbox::dropIfFree(const KeptReport &report, const QString &why)
{
    // The claim is taken, not just looked at, and held through the removal, so no other process
    // can start sending the file meanwhile.
    const std::unique_ptr<ReportClaim> claim = ReportClaim::take(claimPath(report.stem));
    if (!claim)
        return false;
    drop(report, why);
    return true;
}

void Outbox::drop(const KeptReport &report, const QString &why)
{
    qDebug().noquote() << "kept report" << report.name() << "dropped:" << why << Qt::endl;
    QFile file(report.path);
    if (!file.remove())
        qDebug().noquote() << "the kept report" << QDir::toNativeSeparators(report.path)
                           << "cannot be removed:" << file.errorString() << Qt::endl;
}

// A file that cannot be removed is tried again at each listing but traced once. The caller holds
// the lock for mSkipped.
void Outbox::removeCutWrite(const QString &path)
{
    QFile file(path);
    if (file.remove()) {
        qDebug().noquote() << "outbox: removed" << QFileInfo(path).fileName() << "left by a write that was cut off"
                           << Qt::endl;
        return;
    }
    if (!mSkipped.contains(path))
        qDebug().noquote() << "outbox: what a write that was cut off left," << QDir::toNativeSeparators(path)
                           << "- cannot be removed:" << file.errorString() << Qt::endl;
    mSkipped.insert(path);
}

void Outbox::removeLeftovers(const QDateTime &now)
{
    const QFileInfoList entries = QDir(mFolder).entryInfoList(QDir::Files | QDir::Hidden);
    for (const QFileInfo &entry : entries) {
        if (leftoverName.match(entry.fileName()).hasMatch()
            && notInFuture(entry.filePath(), entry.lastModified().toUTC(), now).secsTo(now) > leftoverAgeSecs)
            removeCutWrite(entry.filePath());
    }
}

// Listing the older folder applies the bounds there and leaves out claimed reports. The file name
// is kept, so the stem and the count of attempts move along.
void Outbox::takeOver(const QString &olderFolder)
{
    Outbox older(olderFolder);
    const std::vector<KeptReport> reports = older.reports();
    if (reports.empty())
        return;
    QString why;
    if (!PrivateFiles::makeFolder(mFolder, &why)) {
        qDebug().noquote() << "the reports in" << QDir::toNativeSeparators(olderFolder) << "stay there: the outbox"
                           << QDir::toNativeSeparators(mFolder) << "cannot be made:" << why << Qt::endl;
        return;
    }
    for (KeptReport report : reports) {
        // Held until the end of this pass, beyond the rename, so that a daemon working in the
        // older folder cannot send the report while it moves.
        const std::unique_ptr<ReportClaim> claim = older.claim(report);
        if (!claim)
            continue;
        const QString moved = QDir(mFolder).filePath(QFileInfo(report.path).fileName());
        QFile file(report.path);
        if (file.rename(moved))
            qDebug().noquote() << "kept report" << report.name() << "taken over from"
                               << QDir::toNativeSeparators(olderFolder) << Qt::endl;
        else
            qDebug().noquote() << "kept report" << QDir::toNativeSeparators(report.path)
                               << "stays where it is:" << file.errorString() << Qt::endl;
    }
}
