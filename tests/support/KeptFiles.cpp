/*
 * Builds kept-report files from a message and a log, lists them and reads a log back, using
 * KeptReport for the name, header and parsing.
 */
#include "support/KeptFiles.h"

#include "outbox/KeptReport.h"

#include <QDir>
#include <QFile>

QString KeptFiles::write(const QString &folder, const ClientMessage &message, const QByteArray &log,
                         const QDateTime &keptAt, int attempts)
{
    // Counts through the whole process, so reports kept at the same millisecond still get
    // different names.
    static int sequence = 0;
    KeptReport report = KeptReport::of(message);
    report.keptAt = keptAt.toUTC();
    report.logName = QStringLiteral("C:/Pelnora/Log/PelnoraLog.txt");
    report.logSize = log.size();
    // Another process's number, as an earlier daemon's.
    const QString stem = report.keptAt.toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'")) + QStringLiteral("-4242-")
                         + QString::number(++sequence);
    const QString path = QDir(folder).filePath(KeptReport::fileName(stem, attempts));
    QFile file(path);
    // The folder must exist before the open, and a short write counts as failure.
    if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly)
        || file.write(report.header() + log) != report.header().size() + log.size())
        return QString();
    return path;
}

QStringList KeptFiles::list(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.report")}, QDir::Files, QDir::Name);
}

QByteArray KeptFiles::logOf(const QString &path)
{
    KeptReport report;
    QString why;
    QFile file(path);
    // read() comes first, since the seek needs the offset it puts in report.
    if (!KeptReport::read(path, report, &why) || !file.open(QIODevice::ReadOnly) || !file.seek(report.logOffset))
        return QByteArray();
    return file.readAll();
}
