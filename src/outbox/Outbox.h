#pragma once

#include "outbox/KeptReport.h"

#include <QDateTime>
#include <QMutex>
#include <QSet>
#include <QString>

#include <memory>
#include <vector>

class QFile;
class ReportClaim;

// The reports that have not had their final answer yet: each one file in a
// folder that only this user may read (KeptReport), written when the report
// arrives and removed once the crash server has taken or refused it. A file
// in the outbox is sent by the process that holds its claim (ReportClaim).
// When no file can be written, a report is kept in memory for as long as the
// daemon runs.
//
// Bounded: maxReports and maxBytes in all, maxAttempts each, none older
// than maxAgeDays (a time in the future counts as now), each log at most its
// last maxLogBytes; the oldest go first, and what a bound drops gets a trace
// line. A report that a process holds claimed is never dropped. A file that
// is not a whole kept report is skipped with a trace line and left alone;
// what a write that was cut off leaves is removed.
//
// Thread-safe: the writer's thread keeps reports while the event loop's
// sends and removes them.
class Outbox
{
public:
    static constexpr int maxReports = 20;
    static constexpr qint64 maxBytes = 200 * 1024 * 1024;
    static constexpr int maxAgeDays = 14;
    static constexpr int maxAttempts = 100;
    static constexpr qint64 maxLogBytes = 16 * 1024 * 1024;
    // What the reports kept in memory may hold in all.
    static constexpr qint64 maxMemoryBytes = 64 * 1024 * 1024;
    // A claim holds its lock file open: past this many held at once (a
    // flood of reports), a new report is kept in memory, so that the files
    // a daemon holds stay bounded, as its uploads in flight are.
    static constexpr int maxClaimed = 12;
    static const QString suffix;

    explicit Outbox(const QString &folder);
    ~Outbox();

    // The outbox beside a log file.
    static QString folderFor(const QString &logPath);
    QString folder() const { return mFolder; }

    // A new file for the report, claimed by this process, its header
    // written; the log's bytes follow it. False, with why, when the folder
    // or the file cannot be made, or maxClaimed reports are claimed already.
    struct NewFile
    {
        std::unique_ptr<QFile> file;
        std::unique_ptr<ReportClaim> claim;
    };
    bool create(KeptReport &report, NewFile &made, QString *why,
                const QDateTime &now = QDateTime::currentDateTimeUtc());
    // Drops the oldest report that no process holds, to make room for a
    // newer one; false when there is none.
    bool makeRoom(const QString &why);
    // Drops the oldest unclaimed reports while the disk has less than
    // `bytes` free.
    void makeRoomFor(qint64 bytes);
    // After a write failed: drops the oldest report that no process holds,
    // when the disk has less than `bytes` free; false when it has more (the
    // failure is not for room) or there is none to drop.
    bool makeRoomAfter(const QString &failure, qint64 bytes);
    // Applies the bounds once a report has been written.
    void written(const QDateTime &now = QDateTime::currentDateTimeUtc());

    // Keeps a report in memory, within maxMemoryBytes; false when it does not fit.
    bool keepInMemory(KeptReport &report);
    // The bytes a report in memory of that size would take; false when they
    // do not fit.
    bool reserveMemory(qint64 bytes);
    void releaseMemory(qint64 bytes);

    // The whole kept reports that no process holds, in the order they go:
    // the fewest attempts first, then the oldest; the bounds applied.
    std::vector<KeptReport> reports(const QDateTime &now = QDateTime::currentDateTimeUtc());
    // Claims a report for sending, and reads it again: another process may
    // have sent it meanwhile. Null when it is gone or claimed.
    std::unique_ptr<ReportClaim> claim(KeptReport &report);
    // One more attempt failed: the file says so in its name.
    void recordAttempt(KeptReport &report);
    // Removes a report, held by the caller, that has had maxAttempts
    // attempts, with a trace line; false while it may be tried again.
    bool exhausted(const KeptReport &report);
    bool remove(const KeptReport &report);

    QString claimPath(const QString &stem) const;

    // Moves the whole, unclaimed reports of an older daemon's outbox into
    // this one, each claimed there first; a file that cannot be moved stays
    // where it is (it may be another user's).
    void takeOver(const QString &olderFolder);

private:
    std::vector<KeptReport> readAll(const QDateTime &now);
    void applyBounds(std::vector<KeptReport> &reports, const QDateTime &now);
    bool dropIfFree(const KeptReport &report, const QString &why);
    void drop(const KeptReport &report, const QString &why);
    void removeCutWrite(const QString &path);
    void removeLeftovers(const QDateTime &now);
    static QDateTime ageBasis(const KeptReport &report, const QDateTime &now);
    static QDateTime notInFuture(const QString &path, const QDateTime &time, const QDateTime &now);
    QString newStem(const QDateTime &now);
    bool prepareFolder(QString *why);

    QString mFolder;
    QMutex mLock;
    int mSequence = 0;
    bool mFolderTraced = false;
    std::vector<KeptReport> mMemory;
    qint64 mMemoryBytes = 0;
    // Files already traced as skipped, so that each is traced once.
    QSet<QString> mSkipped;
};
