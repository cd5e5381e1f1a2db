#pragma once

#include "outbox/KeptReport.h"

#include <QDateTime>
#include <QMutex>
#include <QSet>
#include <QString>

#include <vector>

class LogFileDevice;

// The folder of the reports whose upload got no answer, each kept as one
// file (KeptReport) until it is sent again. A file is written under a
// temporary name, flushed to disk and renamed, so a daemon killed half-way
// leaves a whole kept report or none. Bounded: maxReports and maxBytes in
// all (the oldest go first), none older than maxAge, each log at most its
// last maxLogBytes; whatever a bound drops gets a trace line. A file that is
// not a whole kept report is skipped with a trace line and left alone.
// One thread may keep while another reads the reports and removes them: the
// folder's listing and the bounds are taken in turns; a file being written
// has a temporary name that no reading takes for a kept report.
class Outbox
{
public:
    static constexpr int maxReports = 20;
    static constexpr qint64 maxBytes = 200 * 1024 * 1024;
    static constexpr int maxAgeDays = 14;
    static constexpr qint64 maxLogBytes = 16 * 1024 * 1024;
    static const QString suffix;

    explicit Outbox(const QString &folder);

    // The outbox beside a log file.
    static QString folderFor(const QString &logPath);
    QString folder() const { return mFolder; }

    // Keeps the report with the bytes the log device announced (open, and
    // read from its start), then applies the bounds. False, with a trace
    // line, when the file cannot be written.
    bool keep(const ClientMessage &fields, LogFileDevice &log, const QString &logName,
              const QDateTime &now = QDateTime::currentDateTimeUtc());
    // The whole kept reports, oldest first, after the bounds are applied.
    std::vector<KeptReport> reports(const QDateTime &now = QDateTime::currentDateTimeUtc());
    bool remove(const KeptReport &report);

private:
    std::vector<KeptReport> readAll();
    void applyBounds(std::vector<KeptReport> &reports, const QDateTime &now);
    void drop(const KeptReport &report, const QString &why);
    void removeLeftovers(const QDateTime &now);
    QString newFileName(const QDateTime &now);
    static bool writeLog(QIODevice &out, LogFileDevice &log);

    QString mFolder;
    QMutex mLock;
    int mSequence = 0;
    // Files already traced as skipped, so that each is traced once.
    QSet<QString> mSkipped;
};
