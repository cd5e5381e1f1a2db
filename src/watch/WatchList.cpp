/*
 * Stores each watch request in a file of its own and reads them all back for a later daemon. The
 * name is built from process id and start time, so a newer request of the same process replaces
 * its file, and remove() needs no look inside. With an empty folder name nothing is written,
 * removed or found.
 */
#include "watch/WatchList.h"

#include "util/PrivateFiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

namespace {

// Files with other names are left alone by kept(), neither read nor removed.
const QRegularExpression namePattern(QStringLiteral("^(\\d+)-(\\d+)\\.watch$"));
// No request is this long.
const qint64 maxFileBytes = 2 * 1024 * 1024;

} // namespace

WatchList::WatchList(const QString &folder)
    : mFolder(folder)
{
}

QString WatchList::fileName(qint64 processId, quint64 startTime)
{
    return QStringLiteral("%1-%2.watch").arg(processId).arg(startTime);
}

void WatchList::keep(const WatchRequest &request)
{
    if (mFolder.isEmpty())
        return;
    QString why;
    if (!PrivateFiles::makeFolder(mFolder, &why)) {
        qDebug().noquote() << "the watch list" << QDir::toNativeSeparators(mFolder) << "cannot be made:" << why
                           << Qt::endl;
        return;
    }
    // The earlier request stays in place until commit() succeeds. A failure is only logged.
    QSaveFile file(QDir(mFolder).filePath(fileName(request.processId, request.startTime)));
    if (!file.open(QIODevice::WriteOnly) || file.write(request.keptText()) < 0 || !file.commit())
        qDebug().noquote() << "process" << request.processId << "is watched, but not kept in the watch list:"
                           << file.errorString() << Qt::endl;
}

void WatchList::remove(qint64 processId, quint64 startTime)
{
    if (!mFolder.isEmpty())
        QFile::remove(QDir(mFolder).filePath(fileName(processId, startTime)));
}

std::vector<WatchRequest> WatchList::kept()
{
    std::vector<WatchRequest> requests;
    if (mFolder.isEmpty())
        return requests;
    for (const QFileInfo &entry : QDir(mFolder).entryInfoList(QDir::Files, QDir::Name)) {
        const QRegularExpressionMatch name = namePattern.match(entry.fileName());
        if (!name.hasMatch())
            continue;
        QFile file(entry.filePath());
        WatchRequest request;
        // The size is checked before anything is read. Content and name must agree: "12-345.watch"
        // holding a start of 340 is dropped.
        const bool read = file.open(QIODevice::ReadOnly) && file.size() <= maxFileBytes
                          && WatchRequest::parse(QString::fromUtf8(file.readAll()), request)
                          && request.processId == name.captured(1).toLongLong()
                          && request.startTime == name.captured(2).toULongLong();
        // Closed before the removal below, since Windows does not delete a file that is still open
        // here.
        file.close();
        if (read)
            requests.push_back(request);
        else
            QFile::remove(entry.filePath());
    }
    return requests;
}
