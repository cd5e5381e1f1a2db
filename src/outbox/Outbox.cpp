#include "outbox/Outbox.h"

#include "report/LogFileDevice.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>

const QString Outbox::suffix = QStringLiteral(".report");

namespace {

// A cut log starts at the first whole line, when one starts this soon.
const qint64 lineSearchBytes = 64 * 1024;
const qint64 copyChunkBytes = 64 * 1024;
// What a write that was cut off may leave beside the kept reports; another
// daemon (one that quits while this one starts) may still be writing it, so
// only an old one is taken away.
const QRegularExpression leftoverName(QStringLiteral("^\\d{8}T\\d{9}Z-\\d+-\\d+\\.report.+$"));
const qint64 leftoverAgeSecs = 600;

QString sizeText(qint64 bytes)
{
    return QString::number(bytes) + QStringLiteral(" bytes");
}

} // namespace

Outbox::Outbox(const QString &folder)
    : mFolder(folder)
{
}

QString Outbox::folderFor(const QString &logPath)
{
    return QFileInfo(logPath).absolutePath() + QStringLiteral("/outbox");
}

QString Outbox::newFileName(const QDateTime &now)
{
    const QMutexLocker locked(&mLock);
    return now.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'")) + QLatin1Char('-')
           + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-') + QString::number(++mSequence)
           + suffix;
}

bool Outbox::keep(const ClientMessage &fields, LogFileDevice &log, const QString &logName, const QDateTime &now)
{
    if (!QDir().mkpath(mFolder)) {
        qDebug() << "report not kept: the outbox" << mFolder << "cannot be made" << Qt::endl;
        return false;
    }
    KeptReport report;
    report.path = QDir(mFolder).filePath(newFileName(now));
    report.keptAt = now.toUTC();
    report.logName = logName;
    report.fields.proxyType = fields.proxyType;
    for (const ClientMessage::Field &field : ClientMessage::fields) {
        if (field.uploaded)
            report.fields.*field.member = fields.*field.member;
    }

    QSaveFile file(report.path);
    if (!file.open(QIODevice::WriteOnly)) {
        qDebug() << "report not kept:" << report.path << "does not open:" << file.errorString() << Qt::endl;
        return false;
    }
    const qint64 logSize = log.size();
    qint64 from = 0;
    QByteArray cutMark;
    if (logSize > maxLogBytes) {
        from = logSize - maxLogBytes;
        if (log.seek(from)) {
            const qint64 lineEnd = log.read(lineSearchBytes).indexOf('\n');
            if (lineEnd >= 0)
                from += lineEnd + 1;
        }
        cutMark = QStringLiteral("[pelnora-outbox] the log was cut for keeping: its first %1 of %2 are left out")
                      .arg(sizeText(from), sizeText(logSize))
                      .toUtf8()
                  + "\r\n";
        qDebug().noquote() << "the log of the kept report" << QFileInfo(report.path).fileName()
                           << "is cut to its last" << sizeText(logSize - from) << "of" << sizeText(logSize)
                           << Qt::endl;
    }
    report.logSize = cutMark.size() + (logSize - from);
    const bool written = file.write(report.header()) > 0 && file.write(cutMark) == cutMark.size()
                         && log.seek(from) && writeLog(file, log) && file.commit();
    if (!written) {
        qDebug() << "report not kept:" << report.path << "was not written:" << file.errorString() << Qt::endl;
        file.cancelWriting();
        return false;
    }
    qDebug().noquote() << "report kept in the outbox:" << QFileInfo(report.path).fileName() << Qt::endl;
    const QMutexLocker locked(&mLock);
    std::vector<KeptReport> all = readAll();
    applyBounds(all, now);
    return true;
}

// The log device reads zeros where the file was cut away under it, so the
// copy always has the announced length.
bool Outbox::writeLog(QIODevice &out, LogFileDevice &log)
{
    while (!log.atEnd()) {
        const QByteArray chunk = log.read(copyChunkBytes);
        if (chunk.isEmpty() || out.write(chunk) != chunk.size())
            return false;
    }
    return true;
}

std::vector<KeptReport> Outbox::reports(const QDateTime &now)
{
    const QMutexLocker locked(&mLock);
    removeLeftovers(now);
    std::vector<KeptReport> all = readAll();
    applyBounds(all, now);
    return all;
}

bool Outbox::remove(const KeptReport &report)
{
    if (QFile::remove(report.path))
        return true;
    qDebug() << "the kept report" << report.path << "cannot be removed" << Qt::endl;
    return false;
}

std::vector<KeptReport> Outbox::readAll()
{
    std::vector<KeptReport> all;
    const QFileInfoList entries = QDir(mFolder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        QString why;
        KeptReport report;
        if (name.endsWith(suffix) && KeptReport::read(entry.filePath(), report, &why)) {
            all.push_back(report);
            continue;
        }
        if (leftoverName.match(name).hasMatch())
            continue;
        if (why.isEmpty())
            why = QStringLiteral("not a kept report's name");
        if (!mSkipped.contains(name))
            qDebug().noquote() << "outbox: skipped" << entry.filePath() << "-" << why << Qt::endl;
        mSkipped.insert(name);
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const KeptReport &a, const KeptReport &b) { return a.keptAt < b.keptAt; });
    return all;
}

void Outbox::applyBounds(std::vector<KeptReport> &reports, const QDateTime &now)
{
    const QDateTime oldest = now.addDays(-maxAgeDays);
    qint64 bytes = 0;
    for (auto report = reports.begin(); report != reports.end();) {
        if (report->keptAt < oldest) {
            drop(*report, QStringLiteral("it is older than %1 days").arg(maxAgeDays));
            report = reports.erase(report);
        } else {
            bytes += report->logOffset + report->logSize;
            ++report;
        }
    }
    while (!reports.empty() && (int(reports.size()) > maxReports || bytes > maxBytes)) {
        const KeptReport &first = reports.front();
        drop(first, int(reports.size()) > maxReports
                        ? QStringLiteral("%1 newer reports are kept").arg(maxReports)
                        : QStringLiteral("the kept reports hold more than %1").arg(sizeText(maxBytes)));
        bytes -= first.logOffset + first.logSize;
        reports.erase(reports.begin());
    }
}

void Outbox::drop(const KeptReport &report, const QString &why)
{
    qDebug().noquote() << "kept report" << QFileInfo(report.path).fileName() << "dropped:" << why << Qt::endl;
    QFile::remove(report.path);
}

void Outbox::removeLeftovers(const QDateTime &now)
{
    const QFileInfoList entries = QDir(mFolder).entryInfoList(QDir::Files | QDir::Hidden);
    for (const QFileInfo &entry : entries) {
        if (leftoverName.match(entry.fileName()).hasMatch()
            && entry.lastModified().secsTo(now) > leftoverAgeSecs && QFile::remove(entry.filePath()))
            qDebug().noquote() << "outbox: removed" << entry.fileName() << "left by a write that was cut off"
                               << Qt::endl;
    }
}
